import { useEffect, useState } from "preact/hooks";
import { AuthClient, type AuthClientLike } from "../auth";
import { SidebarController } from "../controller/sidebarController";
import { ConversationKeeper, shellConversationClient, type ConversationClient } from "../conversations";
import { projectSnapshotTools } from "../controller/snapshotTools";
import { getNativeBridge, type NativeBridge } from "../native/bridge";
import { defaultTransport, runCloudTurn, type HttpTransport } from "../turn";
import { SidebarView } from "./SidebarView";

export interface SidebarAppProps {
  authClient?: AuthClientLike;
  bridge?: NativeBridge;
  transport?: HttpTransport;
  conversations?: ConversationClient;
}

/** The page's root: one controller for the life of the sidebar, wired to the real modules. */
export function SidebarApp({ authClient, bridge, transport, conversations }: SidebarAppProps) {
  const [controller] = useState(() => {
    const nativeBridge = bridge ?? getNativeBridge();
    return new SidebarController({
      auth: authClient ?? new AuthClient({ bridge: nativeBridge }),
      bridge: nativeBridge,
      transport: transport ?? defaultTransport,
      runTurn: runCloudTurn,
      snapshot: projectSnapshotTools,
    });
  });
  const [keeper] = useState(() => new ConversationKeeper({ host: controller, client: conversations ?? shellConversationClient }));
  useEffect(() => controller.start(), [controller]);
  useEffect(() => keeper.start(), [keeper]);
  return <SidebarView controller={controller} keeper={keeper} />;
}
