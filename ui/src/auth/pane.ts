// What the sign-in pane shows and what its controls do; the sign-in controller provides both.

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
