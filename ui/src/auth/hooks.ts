import { useEffect, useState } from "preact/hooks";
import { getNativeBridge, type NativeBridge } from "../native/bridge";
import type { AuthClientLike, SessionSnapshot } from "./authClient";

export interface AuthSessionState {
  session: SessionSnapshot | null;
  /** False until the first restore has settled, successfully or not. */
  ready: boolean;
}

/** Follows the auth client's session and runs its restore once. */
export function useAuthSession(auth: AuthClientLike): AuthSessionState {
  const [session, setSession] = useState<SessionSnapshot | null>(() => auth.getSession());
  const [ready, setReady] = useState(false);
  useEffect(() => {
    let live = true;
    const unsubscribe = auth.subscribe(() => setSession(auth.getSession()));
    auth
      .init()
      .catch(() => undefined)
      .then(() => {
        if (!live) return;
        setSession(auth.getSession());
        setReady(true);
      });
    return () => {
      live = false;
      unsubscribe();
    };
  }, [auth]);
  return { session, ready };
}

/** The auth pane's state; the names are the sidebar state's own. */
export interface AuthPaneState {
  email: string;
  codeSent: boolean;
  code: string;
  handoffShown: boolean;
  handoffText: string;
  authBusy: boolean;
  authError: string | null;
}

export interface SubmitLike {
  preventDefault(): void;
}

/** What the auth pane's controls do. */
export interface AuthPaneActions {
  setEmail(email: string): void;
  setCode(code: string): void;
  setHandoffText(text: string): void;
  startGoogle(): Promise<void>;
  submitHandoff(event?: SubmitLike): Promise<void>;
  requestCode(event?: SubmitLike): Promise<void>;
  verifyCode(event?: SubmitLike): Promise<void>;
  backToEmail(): void;
}

export const INITIAL_AUTH_PANE_STATE: AuthPaneState = {
  email: "",
  codeSent: false,
  code: "",
  handoffShown: false,
  handoffText: "",
  authBusy: false,
  authError: null,
};

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/**
 * The auth pane's state and handlers for a sidebar that does not keep them itself. Keep it
 * mounted while signed in too, so a sign-out shows the pane in the step it was left in.
 */
export function useAuthPane(
  auth: AuthClientLike,
  session: SessionSnapshot | null,
  bridge: NativeBridge = getNativeBridge(),
): { state: AuthPaneState; actions: AuthPaneActions } {
  const [state, setState] = useState<AuthPaneState>(INITIAL_AUTH_PANE_STATE);
  const update = (patch: Partial<AuthPaneState>) => setState((s) => ({ ...s, ...patch }));

  const accessToken = session?.accessToken ?? null;
  useEffect(() => {
    if (accessToken) update({ handoffShown: false, handoffText: "" });
  }, [accessToken]);

  const run = async (work: () => Promise<void>, onSuccess: Partial<AuthPaneState>) => {
    update({ authError: null, authBusy: true });
    try {
      await work();
      update({ ...onSuccess, authBusy: false });
    } catch (error) {
      update({ authError: messageOf(error), authBusy: false });
    }
  };

  const actions: AuthPaneActions = {
    setEmail: (email) => update({ email }),
    setCode: (code) => update({ code }),
    setHandoffText: (handoffText) => update({ handoffText }),
    startGoogle: () =>
      run(async () => {
        await auth.startExternalGoogleOAuth((url) => bridge.openExternalUrl(url));
      }, { handoffShown: true }),
    submitHandoff: (event) => {
      event?.preventDefault();
      return run(() => auth.completeOAuthHandoff(state.handoffText), { handoffText: "", handoffShown: false });
    },
    requestCode: (event) => {
      event?.preventDefault();
      return run(() => auth.requestEmailOtp(state.email), { codeSent: true });
    },
    verifyCode: (event) => {
      event?.preventDefault();
      return run(() => auth.verifyEmailOtp(state.email, state.code), { code: "" });
    },
    backToEmail: () => update({ codeSent: false }),
  };
  return { state, actions };
}
