// The sidebar as the view sees it: the small controllers composed, their states side by
// side in one object, and the few events that cross from one to another routed here.
import type { AudioFilePayload, AudioFileSource } from "../attachments";
import type { SubmitLike } from "../auth/pane";
import type { NativeBridge } from "../native/bridge";
import type { DoctorStatus } from "../native/types";
import { errorMessage } from "../errors";
import { AttachmentsController } from "./attachmentsController";
import type {
  AuthClientLike,
  HttpTransport,
  HumanEditsSummary,
  ProjectSnapshot,
  SessionSnapshot,
  SnapshotTools,
  TurnRunner,
} from "./contracts";
import { FoldersController } from "./foldersController";
import { SendGate } from "./sendGate";
import { SetupController, type SetTimer } from "./setupController";
import { SignInController } from "./signInController";
import type { SidebarState, TurnRecord } from "./state";
import { TurnController, type KeyLike } from "./turnController";
import { WindowController, type DrawerName } from "./windowController";

export interface SidebarDeps {
  bridge: NativeBridge;
  auth: AuthClientLike;
  transport: HttpTransport;
  runTurn: TurnRunner;
  snapshot: SnapshotTools;
  now?: () => number;
  setTimer?: SetTimer;
}

export class SidebarController {
  readonly signIn: SignInController;
  readonly window: WindowController;
  readonly setup: SetupController;
  readonly folders: FoldersController;
  readonly attachments: AttachmentsController;
  readonly turn: TurnController;
  readonly sendGate: SendGate;

  private readonly bridge: NativeBridge;
  private state: SidebarState;
  private readonly listeners = new Set<() => void>();

  constructor(deps: SidebarDeps) {
    const { auth, bridge } = deps;
    this.bridge = bridge;
    this.setup = new SetupController(bridge, deps.setTimer, deps.now);
    this.folders = new FoldersController(bridge);
    this.attachments = new AttachmentsController(
      bridge,
      (message) => this.turn.showError(message),
      // With the sample folders drawer open, a dropped folder is one to add there.
      (folders) => {
        if (this.window.getState().drawer !== "kits") return [];
        void this.folders.addFolders(folders);
        return folders;
      },
    );
    this.turn = new TurnController(
      { runTurn: deps.runTurn, http: deps.transport, studio: bridge, snapshot: deps.snapshot },
      {
        accessToken: () => this.signIn.accessToken(),
        refreshSession: auth.refreshSession?.bind(auth),
        attachments: this.attachments,
        studioConnected: () => this.setup.connected(),
        reverted: () => void this.setup.refreshDoctor(),
        connectionDoubted: () => this.setup.requestDoctor(),
      },
      deps.now,
    );
    this.signIn = new SignInController(auth, bridge, (previous, next) => this.sessionChanged(previous, next));
    this.window = new WindowController(bridge, {
      drawerOpened: (drawer) => void (drawer === "kits" ? this.folders.loadFolders() : this.setup.refreshDoctor()),
      showError: (message) => this.turn.showError(message),
    });
    this.sendGate = new SendGate({
      ready: () => {
        const doctor = this.setup.getState().doctor;
        return doctor === null || doctor.status === "ok";
      },
      canSend: () => this.signIn.accessToken() !== null && !this.turn.getState().busy,
      send: (promptText) => this.turn.send(promptText),
      openSetup: () => {
        if (this.window.getState().drawer !== "setup") this.window.toggleDrawer("setup");
      },
    });
    this.setup.subscribe(() => {
      if (this.setup.getState().doctor?.status === "ok") this.sendGate.dismiss();
    });

    const parts = [this.signIn, this.window, this.setup, this.folders, this.attachments, this.turn, this.sendGate];
    this.state = this.merge();
    for (const part of parts) {
      part.subscribe(() => {
        this.state = this.merge();
        for (const listener of [...this.listeners]) listener();
      });
    }
  }

  private merge(): SidebarState {
    return {
      ...this.signIn.getState(),
      ...this.window.getState(),
      ...this.setup.getState(),
      ...this.folders.getState(),
      ...this.attachments.getState(),
      ...this.turn.getState(),
      ...this.sendGate.getState(),
    };
  }

  getState(): SidebarState {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Wires the sidebar to its collaborators; the returned operation undoes it. */
  start(): () => void {
    const stopSignIn = this.signIn.start();
    void this.setup.refreshDoctor();
    void this.window.readPin();
    const stopDrops = this.attachments.start();
    // Back from FL Studio, the producer may have closed it or opened another project.
    let disposed = false;
    let stopFocus: (() => void) | undefined;
    this.bridge.onWindowFocus(() => this.setup.requestDoctor()).then(
      (unsubscribe) => {
        if (disposed) unsubscribe();
        else stopFocus = unsubscribe;
      },
      () => undefined,
    );
    return () => {
      disposed = true;
      stopSignIn();
      stopDrops();
      stopFocus?.();
      this.setup.stop();
    };
  }

  // Signed out by the service, or someone else signed in: the chat was the other account's.
  private sessionChanged(previous: SessionSnapshot | null, next: SessionSnapshot | null): void {
    if (previous && (!next || next.userId !== previous.userId)) this.endConversation();
    else if (!next?.accessToken) this.turn.forgetBaseline();
  }

  private endConversation(): void {
    this.sendGate.dismiss();
    this.turn.endConversation();
    this.attachments.clear();
  }

  signOut(): void {
    this.window.closeAccount();
    // Before the auth call: nothing of the turn may reach the gateway once sign-out is asked for.
    this.endConversation();
    this.signIn.signOut();
  }

  // ---- the view's actions, each handled by the controller that owns it ----

  get baseline(): ProjectSnapshot | null {
    return this.turn.baseline;
  }
  refreshDoctor(): Promise<DoctorStatus | null> {
    return this.setup.refreshDoctor();
  }
  takeProjectSnapshot(): Promise<ProjectSnapshot | null> {
    return this.turn.takeProjectSnapshot();
  }
  send(promptText?: string): Promise<void> {
    return this.turn.send(promptText);
  }
  stop(): void {
    this.turn.stop();
  }
  retry(id: string): void {
    this.turn.retry(id);
  }

  /** The turn's prompt back in the composer, with the attachments it was sent with. */
  editTurn(id: string): void {
    this.attachments.restore(this.turn.editTurn(id));
  }

  /** Follows a link from an answer through the shell's own opener. */
  openLink(url: string): void {
    this.bridge.openExternalUrl(url).catch((err: unknown) => this.turn.showError(errorMessage(err)));
  }

  revealRender(path: string): Promise<void> {
    return this.bridge.revealRenderFile(path);
  }

  composerKeyDown(event: KeyLike): void {
    this.turn.composerKeyDown(event, () => this.sendGate.request());
  }
  /** Send as the producer asks for it: while FL Studio is not ready, the gate asks first. */
  requestSend(promptText?: string): Promise<void> {
    return this.sendGate.request(promptText);
  }
  sendAnyway(): Promise<void> {
    return this.sendGate.sendAnyway();
  }
  openSetupFromPrompt(): void {
    this.sendGate.openSetup();
  }
  setComposerText(text: string): void {
    this.turn.setComposerText(text);
  }
  dismissComposerError(): void {
    this.turn.dismissComposerError();
  }
  newChat(): void {
    this.turn.newChat();
  }
  replaceConversation(sessionId: string, turns: TurnRecord[]): boolean {
    return this.turn.replaceConversation(sessionId, turns);
  }
  handEditsSinceLastTurn(): Promise<HumanEditsSummary | null> {
    return this.turn.handEditsSinceLastTurn();
  }
  revertTurn(id: string): Promise<void> {
    return this.turn.revertTurn(id);
  }
  cancelRevert(): void {
    this.turn.cancelRevert();
  }
  confirmRevert(): Promise<void> {
    return this.turn.confirmRevert();
  }
  togglePin(): Promise<void> {
    return this.window.togglePin();
  }
  toggleDrawer(drawer: Exclude<DrawerName, "none">): void {
    this.window.toggleDrawer(drawer);
  }
  closeDrawer(): void {
    this.window.closeDrawer();
  }
  openAccount(): void {
    this.window.openAccount();
  }
  closeAccount(): void {
    this.window.closeAccount();
  }
  runSetup(): Promise<void> {
    return this.setup.runSetup();
  }
  openAgentProject(): Promise<void> {
    return this.setup.openAgentProject();
  }
  loadFolders(): Promise<boolean> {
    return this.folders.loadFolders();
  }
  setFolderPath(path: string): void {
    this.folders.setFolderPath(path);
  }
  addFolder(event?: SubmitLike): Promise<void> {
    return this.folders.addFolder(event);
  }
  removeFolder(path: string): Promise<void> {
    return this.folders.removeFolder(path);
  }
  resyncFolders(): Promise<void> {
    return this.folders.resyncFolders();
  }
  browseFolder(): Promise<void> {
    return this.folders.browseFolder();
  }
  setDragActive(active: boolean): void {
    this.attachments.setDragActive(active);
  }
  addFiles(files: ArrayLike<AudioFileSource> | null | undefined): Promise<void> {
    return this.attachments.addFiles(files);
  }
  addNativePaths(paths: readonly string[]): Promise<void> {
    return this.attachments.addNativePaths(paths);
  }
  addAttachments(items: AudioFilePayload[]): void {
    this.attachments.addAttachments(items);
  }
  removeAttachment(id: string): void {
    this.attachments.removeAttachment(id);
  }
  setEmail(email: string): void {
    this.signIn.setEmail(email);
  }
  setCode(code: string): void {
    this.signIn.setCode(code);
  }
  setHandoffText(text: string): void {
    this.signIn.setHandoffText(text);
  }
  backToEmail(): void {
    this.signIn.backToEmail();
  }
  startGoogle(): Promise<void> {
    return this.signIn.startGoogle();
  }
  submitHandoff(event?: SubmitLike): Promise<void> {
    return this.signIn.submitHandoff(event);
  }
  requestCode(event?: SubmitLike): Promise<void> {
    return this.signIn.requestCode(event);
  }
  verifyCode(event?: SubmitLike): Promise<void> {
    return this.signIn.verifyCode(event);
  }
}
