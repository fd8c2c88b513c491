import { render } from "preact";
import { SidebarApp } from "./app/SidebarApp";

const root = document.getElementById("root");
if (root) render(<SidebarApp />, root);
