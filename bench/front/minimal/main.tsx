// The baseline: the smallest React page, built the way the hub's page is.
import { createRoot } from "react-dom/client";

createRoot(document.getElementById("root")!).render(<p>Minimal page</p>);
