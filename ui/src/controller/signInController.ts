// Signing in and the session: the sign-in pane's fields and the auth client's session.
import type { AuthPaneActions, AuthPaneState, SubmitLike } from "../auth/pane";
import { errorMessage } from "../errors";
import type { NativeBridge } from "../native/bridge";
import type { AuthClientLike, SessionSnapshot } from "./contracts";
import { Store } from "./store";

export interface SignInState extends AuthPaneState {
  session: SessionSnapshot | null;
  /** False until the first restore has settled, successfully or not. */
  authReady: boolean;
}

/** Told before the page shows the new session, so that whatever was the old account's goes first. */
export type SessionChange = (previous: SessionSnapshot | null, next: SessionSnapshot | null) => void;

export class SignInController extends Store<SignInState> implements AuthPaneActions {
  constructor(
    private readonly auth: AuthClientLike,
    private readonly opener: Pick<NativeBridge, "openExternalUrl">,
    private readonly onSessionChange: SessionChange = () => undefined,
  ) {
    super({
      session: auth.getSession(),
      authReady: false,
      email: "",
      codeSent: false,
      code: "",
      handoffShown: false,
      handoffText: "",
      authBusy: false,
      authError: null,
    });
  }

  /** Follows the auth client's session; the returned operation stops following it. */
  start(): () => void {
    const { auth } = this;
    let disposed = false;
    const unsubscribe = auth.subscribe(() => this.applySession(auth.getSession()));
    auth
      .init()
      .catch(() => undefined)
      .finally(() => {
        if (disposed) return;
        this.applySession(auth.getSession());
        this.set({ authReady: true });
      });
    return () => {
      disposed = true;
      unsubscribe();
    };
  }

  /** The session's current token: the auth layer renews it while a long turn runs. */
  accessToken(): string | null {
    return this.state.session?.accessToken ?? null;
  }

  refreshSession(): (() => Promise<void>) | undefined {
    return this.auth.refreshSession?.bind(this.auth);
  }

  private applySession(session: SessionSnapshot | null): void {
    const previous = this.state.session;
    const after = session?.accessToken ?? null;
    // A sign-in that took is over: signing out later starts again from the e-mail field.
    if ((previous?.accessToken ?? null) !== after && after) {
      this.set({ handoffShown: false, handoffText: "", codeSent: false, code: "", authError: null });
    }
    this.onSessionChange(previous, session);
    this.set({ session });
  }

  signOut(): void {
    void this.auth.signOut().catch(() => undefined);
  }

  setEmail(email: string): void {
    this.set({ email });
  }

  setCode(code: string): void {
    this.set({ code });
  }

  setHandoffText(handoffText: string): void {
    this.set({ handoffText });
  }

  backToEmail(): void {
    this.set({ codeSent: false });
  }

  private async authAction(work: () => Promise<void>, onSuccess: Partial<SignInState>): Promise<void> {
    this.set({ authError: null, authBusy: true });
    try {
      await work();
      this.set(onSuccess);
    } catch (err) {
      this.set({ authError: errorMessage(err) });
    } finally {
      this.set({ authBusy: false });
    }
  }

  startGoogle(): Promise<void> {
    return this.authAction(async () => {
      await this.auth.startExternalGoogleOAuth((url) => this.opener.openExternalUrl(url));
    }, { handoffShown: true });
  }

  submitHandoff(event?: SubmitLike): Promise<void> {
    event?.preventDefault();
    const text = this.state.handoffText;
    return this.authAction(() => this.auth.completeOAuthHandoff(text), { handoffText: "", handoffShown: false });
  }

  requestCode(event?: SubmitLike): Promise<void> {
    event?.preventDefault();
    const email = this.state.email;
    return this.authAction(() => this.auth.requestEmailOtp(email), { codeSent: true });
  }

  verifyCode(event?: SubmitLike): Promise<void> {
    event?.preventDefault();
    const { email, code } = this.state;
    return this.authAction(() => this.auth.verifyEmailOtp(email, code), { code: "" });
  }
}
