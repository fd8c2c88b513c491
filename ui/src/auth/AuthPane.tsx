import { ExternalLink } from "lucide-preact";
import { AlertBanner } from "../app/AlertBanner";
import type { AuthPaneActions, AuthPaneState } from "./pane";
import "./auth.css";

export interface AuthPaneProps {
  /** Any object with the pane's fields, such as the sidebar's whole state. */
  state: AuthPaneState;
  actions: AuthPaneActions;
}

/** The signed-out screen: Google in the browser, a pasted handoff, or an e-mailed code. */
export function AuthPane({ state, actions }: AuthPaneProps) {
  const busy = state.authBusy;
  return (
    <div class="auth-pane">
      <div class="auth-card">
        <h1 class="auth-title">Sign in to Tavlo</h1>
        <p class="auth-sub">Connect your Ondrel account to produce, mix, and render directly inside FL Studio.</p>
        <button type="button" class="btn btn-amber btn-block" disabled={busy} onClick={() => void actions.startGoogle()}>
          <ExternalLink size={14} aria-hidden="true" />
          Continue with Google
        </button>
        {state.handoffShown && (
          <form class="input-row" onSubmit={(e) => void actions.submitHandoff(e)}>
            <input
              class="text-input"
              type="text"
              placeholder="Paste browser sign-in token or callback URL..."
              aria-label="OAuth callback token"
              autoComplete="off"
              spellcheck={false}
              value={state.handoffText}
              onInput={(e) => actions.setHandoffText(e.currentTarget.value)}
            />
            <button type="submit" class="btn" disabled={busy || state.handoffText.trim() === ""}>
              Connect
            </button>
          </form>
        )}
        <div class="or-divider">
          <span>or email code</span>
        </div>
        {state.codeSent ? (
          <form class="auth-form" onSubmit={(e) => void actions.verifyCode(e)}>
            <input
              class="text-input auth-code-input"
              type="text"
              inputMode="numeric"
              autoComplete="one-time-code"
              placeholder="6-digit code from email"
              aria-label="6-digit verification code"
              value={state.code}
              onInput={(e) => actions.setCode(e.currentTarget.value)}
            />
            <div class="input-row">
              <button type="submit" class="btn btn-amber auth-fill" disabled={busy || state.code.trim() === ""}>
                Verify Code
              </button>
              <button type="button" class="btn btn-ghost" onClick={() => actions.backToEmail()}>
                Back
              </button>
            </div>
          </form>
        ) : (
          <form class="auth-form" onSubmit={(e) => void actions.requestCode(e)}>
            {/* Plain text: the service judges the address and says what is wrong with it. */}
            <input
              class="text-input"
              type="text"
              inputMode="email"
              autoComplete="email"
              autoCapitalize="off"
              spellcheck={false}
              placeholder="producer@example.com"
              aria-label="Email address"
              value={state.email}
              onInput={(e) => actions.setEmail(e.currentTarget.value)}
            />
            <button type="submit" class="btn btn-block" disabled={busy || state.email.trim() === ""}>
              Send Sign-In Code
            </button>
          </form>
        )}
        {state.authError && <AlertBanner>{state.authError}</AlertBanner>}
      </div>
    </div>
  );
}
