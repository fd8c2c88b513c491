import { describe, expect, it } from "vitest";
import { FakeAuth, makeController, until } from "./testFakes";

describe("sign-in", () => {
  it("becomes ready after init, even when init fails; a new token hides the handoff form", async () => {
    const auth = new FakeAuth(null);
    auth.init.mockRejectedValueOnce(new Error("offline"));
    const { controller } = makeController({ auth });
    const stop = controller.start();
    await until(() => controller.getState().authReady, "ready");
    await controller.startGoogle();
    expect(controller.getState().handoffShown).toBe(true);
    controller.setHandoffText("half pasted");
    auth.change({ userId: "u", accessToken: "tok" });
    expect(controller.getState()).toMatchObject({ handoffShown: false, handoffText: "", session: { accessToken: "tok" } });
    controller.openAccount();
    controller.signOut();
    expect(controller.getState().accountOpen).toBe(false);
    expect(auth.signOut).toHaveBeenCalled();
    await until(() => controller.getState().session === null, "signed out");
    stop();
  });

  it("code step: failures keep the typed code; Back keeps the e-mail", async () => {
    const auth = new FakeAuth(null);
    auth.verifyEmailOtp.mockRejectedValueOnce(new Error("Token has expired or is invalid"));
    const { controller } = makeController({ auth });
    controller.setEmail("p@x.example");
    await controller.requestCode();
    expect(controller.getState().codeSent).toBe(true);
    controller.setCode("123456");
    await controller.verifyCode();
    expect(controller.getState()).toMatchObject({ authError: "Token has expired or is invalid", code: "123456", authBusy: false });
    await controller.verifyCode();
    expect(controller.getState()).toMatchObject({ authError: null, code: "" });
    controller.backToEmail();
    expect(controller.getState()).toMatchObject({ codeSent: false, email: "p@x.example" });
  });

  it("after a code sign-in, signing out starts again at the e-mail field", async () => {
    const auth = new FakeAuth(null);
    auth.verifyEmailOtp.mockImplementationOnce(async () => {
      auth.change({ userId: "u", accessToken: "tok" });
      return undefined;
    });
    const { controller } = makeController({ auth });
    const stop = controller.start();
    await until(() => controller.getState().authReady, "ready");
    controller.setEmail("p@x.example");
    await controller.requestCode();
    controller.setCode("123456");
    await controller.verifyCode();
    expect(controller.getState().session).toMatchObject({ accessToken: "tok" });
    controller.signOut();
    await until(() => controller.getState().session === null, "signed out");
    expect(controller.getState()).toMatchObject({ codeSent: false, code: "", email: "p@x.example", authError: null });
    stop();
  });
});
