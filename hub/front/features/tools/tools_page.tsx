// The Agent tools page (settings tab "tools"): web access, the MCP servers
// the engine keeps, and the catalog of popular ones, over one listing.
import { ConnectionLine } from "@/lib/connection_line";
import { PageHeader } from "@/ui/page_header";
import { SettingsPage } from "@/ui/settings_layout";
import { CatalogSection } from "./catalog_section";
import { McpServersSection, useMcpListing } from "./mcp_servers";
import { WebSection } from "./web_section";
import "./tools.css";

export function ToolsPage() {
  const { listing, reload } = useMcpListing();
  return (
    <SettingsPage>
      <PageHeader
        title="Agent tools"
        subtitle="What agents can reach besides your files: web pages you allow and the MCP servers you add. Every app uses the same settings."
      />
      {/* Above the sections, which keep the last list while the engine is away. */}
      <ConnectionLine />
      <WebSection />
      <McpServersSection listing={listing} reload={reload} />
      <CatalogSection servers={listing.servers} onAdded={() => void reload()} />
    </SettingsPage>
  );
}
