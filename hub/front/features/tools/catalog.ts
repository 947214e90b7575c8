// The built-in catalog of popular MCP servers: each entry's exact command
// line, the values it asks for and what it can do, checked against its
// maker's documentation (`docs`). Servers that run on the vendor's side
// start locally through the mcp-remote bridge. Commands stay as their
// makers publish them, "@latest" included.

export type CatalogCategory = "code" | "data" | "work" | "design" | "cloud" | "payments" | "creative" | "utilities";

export interface McpCatalogInput {
  key: string;
  label: string;
  kind: "secret" | "text" | "folder";
  where: "env" | "arg";
  optional?: boolean;
  placeholder?: string;
  help?: string;
}

export interface McpCatalogEntry {
  id: string;
  name: string;
  publisher: string;
  official: boolean;
  category: CatalogCategory;
  description: string;
  transport: "stdio" | "remote";
  url?: string;
  command?: string;
  args?: string[];
  env?: Record<string, string>;
  inputs?: McpCatalogInput[];
  requires: "node" | "python-uv" | "docker";
  docs: string;
  notes?: string;
  match?: string;
}

export const catalogCategories: ReadonlyArray<{ id: CatalogCategory; label: string }> = [
  { id: "code", label: "Code" },
  { id: "data", label: "Data" },
  { id: "work", label: "Work" },
  { id: "design", label: "Design" },
  { id: "cloud", label: "Cloud" },
  { id: "payments", label: "Payments" },
  { id: "creative", label: "Creative" },
  { id: "utilities", label: "Utilities" },
];

export const nodeSite = "https://nodejs.org";
export const uvSite = "https://docs.astral.sh/uv/";

const steering = "MCP steering group";
const reference = (server: string) => `https://github.com/modelcontextprotocol/servers/tree/main/src/${server}`;

type Fields = Omit<McpCatalogEntry, "id" | "name" | "publisher" | "category" | "official" | "transport" | "requires"> & {
  official?: boolean;
  transport?: McpCatalogEntry["transport"];
  requires?: McpCatalogEntry["requires"];
};

function local(id: string, name: string, publisher: string, category: CatalogCategory, fields: Fields): McpCatalogEntry {
  const command = fields.command ?? "npx";
  return {
    id,
    name,
    publisher,
    category,
    official: true,
    transport: "stdio",
    requires: command === "npx" ? "node" : "python-uv",
    ...fields,
  };
}

function remote(id: string, name: string, publisher: string, category: CatalogCategory, url: string, fields: Omit<Fields, "url">): McpCatalogEntry {
  return { id, name, publisher, category, official: true, transport: "remote", url, requires: "node", ...fields };
}

const bearer = (key: string) => ["-y", "mcp-remote", "{url}", "--header", "Authorization:${AUTH_HEADER}"].map((a) => a.replace("{url}", key));

function bearerRemote(
  id: string,
  name: string,
  publisher: string,
  category: CatalogCategory,
  url: string,
  token: McpCatalogInput,
  fields: Omit<Fields, "url" | "args" | "env" | "inputs">,
): McpCatalogEntry {
  return remote(id, name, publisher, category, url, {
    ...fields,
    args: bearer(url),
    env: { AUTH_HEADER: `Bearer {${token.key}}` },
    inputs: [token],
  });
}

const secret = (key: string, label: string, more: Partial<McpCatalogInput> = {}): McpCatalogInput => ({ key, label, kind: "secret", where: "env", ...more });
const textEnv = (key: string, label: string, more: Partial<McpCatalogInput> = {}): McpCatalogInput => ({ key, label, kind: "text", where: "env", ...more });

export const mcpCatalog: readonly McpCatalogEntry[] = [
  // Code
  bearerRemote(
    "github",
    "GitHub",
    "GitHub",
    "code",
    "https://api.githubcopilot.com/mcp/",
    secret("GITHUB_PAT", "GitHub personal access token", {
      help: "A fine-grained token with only the repos and permissions you want: https://github.com/settings/personal-access-tokens/new",
    }),
    {
      description: "Work with repositories, issues, pull requests, Actions and code search on GitHub.",
      docs: "https://github.com/github/github-mcp-server",
      notes: "It can open issues and pull requests and push code, as far as the token allows.",
    },
  ),
  remote("gitlab", "GitLab", "GitLab", "code", "https://gitlab.com/api/v4/mcp", {
    description: "Work with GitLab projects, issues, merge requests and pipelines.",
    docs: "https://docs.gitlab.com/user/gitlab_duo/model_context_protocol/mcp_server/",
  }),
  local("git", "Git", steering, "code", {
    command: "uvx",
    args: ["mcp-server-git", "--repository", "{folder}"],
    inputs: [{ key: "folder", label: "Repository folder", kind: "folder", where: "arg", help: "The agent can only reach this repository." }],
    description: "Read history, diffs and status of one Git repository, and make commits and branches.",
    docs: reference("git"),
    notes: "It can commit, reset and check out.",
  }),
  local("playwright", "Playwright", "Microsoft", "code", {
    args: ["-y", "@playwright/mcp@latest"],
    description: "Drive a real browser: open pages, click, type, fill forms and take snapshots of what is on screen.",
    docs: "https://github.com/microsoft/playwright-mcp",
    notes: "It can sign in and submit forms on sites with the browser's saved state.",
  }),
  local("chrome-devtools", "Chrome DevTools", "Google", "code", {
    args: ["-y", "chrome-devtools-mcp@latest", "--no-usage-statistics"],
    description: "Control Chrome and inspect pages with DevTools: network, console, performance traces and screenshots.",
    docs: "https://github.com/ChromeDevTools/chrome-devtools-mcp",
    notes: "It starts Chrome with a profile of its own and can reach any page you could.",
  }),
  local("context7", "Context7", "Upstash", "code", {
    args: ["-y", "@upstash/context7-mcp"],
    inputs: [secret("CONTEXT7_API_KEY", "Context7 API key", { optional: true, help: "For higher limits and private repos: https://context7.com/dashboard" })],
    description: "Bring current, version-specific library docs and code examples into the chat.",
    docs: "https://github.com/upstash/context7",
  }),
  remote("sentry", "Sentry", "Sentry", "code", "https://mcp.sentry.dev/mcp", {
    description: "Look into Sentry issues, errors, traces and releases of your projects.",
    docs: "https://docs.sentry.io/product/sentry-mcp/",
    notes: "It can change the status of issues.",
  }),
  remote("microsoft-learn", "Microsoft Learn Docs", "Microsoft", "code", "https://learn.microsoft.com/api/mcp", {
    description: "Search and read Microsoft's official documentation and code samples.",
    docs: "https://learn.microsoft.com/en-us/training/support/mcp",
  }),
  local("shopify-dev", "Shopify Dev", "Shopify", "code", {
    args: ["-y", "@shopify/dev-mcp@latest"],
    description: "Search Shopify's developer docs and check GraphQL schemas, Liquid and app code against them.",
    docs: "https://shopify.dev/docs/apps/build/devmcp",
  }),
  remote("postman", "Postman", "Postman", "code", "https://mcp.postman.com/minimal", {
    description: "Work with your Postman workspaces, collections, environments and API specs.",
    docs: "https://learning.postman.com/docs/developer/postman-api/postman-mcp-server/",
    notes: "It can change collections and environments.",
  }),
  local("azure-devops", "Azure DevOps", "Microsoft", "code", {
    args: ["-y", "@azure-devops/mcp", "{organization}"],
    inputs: [
      {
        key: "organization",
        label: "Organization name",
        kind: "text",
        where: "arg",
        help: "The name after dev.azure.com/ in your organization's address.",
      },
    ],
    description: "Work with Azure DevOps work items, repos, pull requests, pipelines and wikis.",
    docs: "https://github.com/microsoft/azure-devops-mcp",
    notes: "You sign in with Microsoft in the browser on first use. It can change work items and pull requests.",
  }),
  // Data
  remote("supabase", "Supabase", "Supabase", "data", "https://mcp.supabase.com/mcp", {
    description: "Manage Supabase projects: tables, SQL, migrations, edge functions and logs.",
    docs: "https://supabase.com/docs/guides/getting-started/mcp",
    notes: "It can run SQL that changes data. Point it at a development project.",
  }),
  local("neon", "Neon", "Neon", "data", {
    transport: "remote",
    url: "https://mcp.neon.tech/mcp",
    args: ["-y", "mcp-remote@latest", "https://mcp.neon.tech/mcp"],
    requires: "node",
    description: "Create and manage Neon Postgres projects and branches and run SQL on them.",
    docs: "https://neon.com/docs/ai/neon-mcp-server",
    notes: "It can run SQL that changes data and delete branches.",
  }),
  local("mongodb", "MongoDB", "MongoDB", "data", {
    args: ["-y", "mongodb-mcp-server@latest", "--readOnly"],
    inputs: [secret("MDB_MCP_CONNECTION_STRING", "Connection string", { placeholder: "mongodb+srv://…" })],
    description: "Query MongoDB collections, look at schemas and indexes, and explain queries. Read-only as added.",
    docs: "https://github.com/mongodb-js/mongodb-mcp-server",
  }),
  local("redis", "Redis", "Redis", "data", {
    command: "uvx",
    args: ["--from", "redis-mcp-server@latest", "redis-mcp-server"],
    env: { REDIS_SSL: "false" },
    inputs: [
      textEnv("REDIS_HOST", "Host", { placeholder: "127.0.0.1" }),
      textEnv("REDIS_PORT", "Port", { placeholder: "6379" }),
      textEnv("REDIS_USERNAME", "Username", { optional: true }),
      secret("REDIS_PWD", "Password", { optional: true }),
    ],
    description: "Read and write Redis keys, hashes, lists, streams and vector indexes.",
    docs: "https://github.com/redis/mcp-redis",
    notes: "It can write and delete keys. For a cloud database change REDIS_SSL to true in the server's settings.",
  }),
  local("clickhouse", "ClickHouse", "ClickHouse", "data", {
    command: "uv",
    args: ["run", "--with", "mcp-clickhouse", "--python", "3.12", "mcp-clickhouse"],
    env: { CLICKHOUSE_SECURE: "true", CLICKHOUSE_VERIFY: "true" },
    inputs: [
      textEnv("CLICKHOUSE_HOST", "Host"),
      textEnv("CLICKHOUSE_PORT", "Port", { placeholder: "8443" }),
      textEnv("CLICKHOUSE_USER", "User"),
      secret("CLICKHOUSE_PASSWORD", "Password"),
    ],
    description: "List ClickHouse databases and tables and run read-only SQL queries.",
    docs: "https://github.com/ClickHouse/mcp-clickhouse",
    match: "mcp-clickhouse",
  }),
  remote("prisma", "Prisma", "Prisma", "data", "https://mcp.prisma.io/mcp", {
    description: "Create and manage Prisma Postgres databases, migrations and backups.",
    docs: "https://www.prisma.io/docs/postgres/integrations/mcp-server",
    notes: "It can create and delete databases.",
  }),
  local("pinecone", "Pinecone", "Pinecone", "data", {
    args: ["-y", "@pinecone-database/mcp"],
    inputs: [secret("PINECONE_API_KEY", "Pinecone API key")],
    description: "Search Pinecone's docs, manage indexes and add or search records.",
    docs: "https://docs.pinecone.io/guides/operations/mcp-server",
    notes: "It can create indexes and write records.",
  }),
  local("qdrant", "Qdrant", "Qdrant", "data", {
    command: "uvx",
    args: ["mcp-server-qdrant"],
    inputs: [
      textEnv("QDRANT_URL", "Qdrant URL", { placeholder: "http://localhost:6333" }),
      secret("QDRANT_API_KEY", "API key", { optional: true }),
      textEnv("COLLECTION_NAME", "Collection"),
    ],
    description: "Store and find memories in a Qdrant collection by meaning.",
    docs: "https://github.com/qdrant/mcp-server-qdrant",
  }),
  local("motherduck", "MotherDuck / DuckDB", "MotherDuck", "data", {
    command: "uvx",
    args: ["mcp-server-motherduck", "--db-path", "md:", "--read-write"],
    inputs: [secret("motherduck_token", "MotherDuck token")],
    description: "Run SQL on MotherDuck and DuckDB databases and read their schemas.",
    docs: "https://github.com/motherduckdb/mcp-server-motherduck",
    notes: "It can write to your databases.",
  }),
  local("grafana", "Grafana", "Grafana Labs", "data", {
    command: "uvx",
    args: ["mcp-grafana"],
    inputs: [
      textEnv("GRAFANA_URL", "Grafana URL", { placeholder: "https://myinstance.grafana.net" }),
      secret("GRAFANA_SERVICE_ACCOUNT_TOKEN", "Service account token"),
    ],
    description: "Search Grafana dashboards, query data sources and look at alerts and incidents.",
    docs: "https://github.com/grafana/mcp-grafana",
    notes: "It can change dashboards as far as the token allows.",
  }),
  local("posthog", "PostHog", "PostHog", "data", {
    transport: "remote",
    url: "https://mcp.posthog.com/mcp",
    args: ["-y", "mcp-remote@latest", "https://mcp.posthog.com/mcp"],
    requires: "node",
    description: "Ask about your PostHog product analytics, feature flags, experiments and errors.",
    docs: "https://posthog.com/docs/model-context-protocol",
    notes: "It can change feature flags.",
  }),
  bearerRemote("huggingface", "Hugging Face", "Hugging Face", "data", "https://huggingface.co/mcp", secret("HF_TOKEN", "Hugging Face token"), {
    description: "Search models, datasets, Spaces and papers on the Hugging Face Hub.",
    docs: "https://huggingface.co/docs/hub/en/hf-mcp-server",
  }),
  // Work
  remote("notion", "Notion", "Notion", "work", "https://mcp.notion.com/mcp", {
    description: "Search, read and write pages and databases in your Notion workspace.",
    docs: "https://developers.notion.com/docs/mcp",
    notes: "It can create and change pages.",
  }),
  remote("linear", "Linear", "Linear", "work", "https://mcp.linear.app/mcp", {
    description: "Find, create and update Linear issues, projects and comments.",
    docs: "https://linear.app/docs/mcp",
    notes: "It can create and change issues.",
  }),
  remote("atlassian", "Jira & Confluence", "Atlassian", "work", "https://mcp.atlassian.com/v2/mcp", {
    description: "Search and change Jira issues and Confluence pages.",
    docs: "https://support.atlassian.com/atlassian-rovo-mcp-server/",
    notes: "It can create and change issues and pages.",
  }),
  bearerRemote("monday", "monday.com", "monday.com", "work", "https://mcp.monday.com/mcp", secret("MONDAY_TOKEN", "monday API token"), {
    description: "Work with monday.com boards, items, updates and users.",
    docs: "https://github.com/mondaycom/mcp",
    notes: "It can create and change items.",
  }),
  bearerRemote("zapier", "Zapier", "Zapier", "work", "https://mcp.zapier.com/api/v1/connect", secret("ZAPIER_TOKEN", "Zapier MCP token"), {
    description: "Run the actions you set up in Zapier across thousands of apps.",
    docs: "https://docs.zapier.com/mcp/home",
    notes: "Actions run in the apps you connected and may use Zapier tasks.",
  }),
  local("contentful", "Contentful", "Contentful", "work", {
    args: ["-y", "@contentful/mcp-server"],
    env: { ENVIRONMENT_ID: "master", CONTENTFUL_HOST: "api.contentful.com" },
    inputs: [secret("CONTENTFUL_MANAGEMENT_ACCESS_TOKEN", "Management token"), textEnv("SPACE_ID", "Space ID")],
    description: "Manage Contentful entries, assets and content types.",
    docs: "https://github.com/contentful/contentful-mcp-server",
    notes: "It can publish and delete content.",
  }),
  local("sanity", "Sanity", "Sanity", "work", {
    transport: "remote",
    url: "https://mcp.sanity.io/",
    args: ["-y", "mcp-remote", "https://mcp.sanity.io/", "--transport", "http-only"],
    requires: "node",
    description: "Query and edit documents and schemas in your Sanity projects.",
    docs: "https://www.sanity.io/docs/compute-and-ai/mcp-server",
    notes: "It can create, change and publish documents.",
  }),
  // Design
  local("figma", "Figma", "Framelink", "design", {
    official: false,
    args: ["-y", "figma-developer-mcp", "--stdio"],
    inputs: [
      secret("FIGMA_API_KEY", "Figma personal access token", {
        help: "Figma > Settings > Security > Personal access tokens. Read-only file access is enough.",
      }),
    ],
    description: "Read Figma files and frames, with layout, styles and images, so the agent can build matching UI.",
    docs: "https://github.com/GLips/Figma-Context-MCP",
    notes: "Read-only. Figma's own server only works with apps on Figma's list, so this widely used one is here instead.",
  }),
  remote("webflow", "Webflow", "Webflow", "design", "https://mcp.webflow.com/sse", {
    description: "Work with Webflow sites, pages, CMS collections and items.",
    docs: "https://developers.webflow.com/mcp/reference/overview",
    notes: "It can change and publish sites.",
  }),
  // Cloud
  remote("cloudflare", "Cloudflare", "Cloudflare", "cloud", "https://bindings.mcp.cloudflare.com/mcp", {
    description: "Manage Cloudflare Workers, KV, R2, D1 and other resources of your account.",
    docs: "https://developers.cloudflare.com/agents/model-context-protocol/mcp-servers-for-cloudflare/",
    notes: "It can create and delete resources.",
  }),
  remote("vercel", "Vercel", "Vercel", "cloud", "https://mcp.vercel.com/", {
    description: "Look at Vercel projects, deployments and their logs, and search Vercel's docs.",
    docs: "https://vercel.com/docs/mcp/vercel-mcp",
  }),
  local("netlify", "Netlify", "Netlify", "cloud", {
    args: ["-y", "@netlify/mcp"],
    inputs: [secret("NETLIFY_PERSONAL_ACCESS_TOKEN", "Personal access token", { optional: true })],
    description: "Create, build and deploy Netlify sites and manage their settings.",
    docs: "https://docs.netlify.com/build/build-with-ai/netlify-mcp-server/",
    notes: "It can deploy and change sites.",
  }),
  local("heroku", "Heroku", "Heroku", "cloud", {
    args: ["-y", "@heroku/mcp-server"],
    inputs: [secret("HEROKU_API_KEY", "Heroku API key")],
    description: "Manage Heroku apps, dynos, add-ons, pipelines and Postgres databases.",
    docs: "https://github.com/heroku/heroku-mcp-server",
    notes: "It can scale, restart and delete apps, which can cost money.",
  }),
  local("digitalocean", "DigitalOcean", "DigitalOcean", "cloud", {
    args: ["-y", "@digitalocean/mcp", "--services", "apps"],
    inputs: [secret("DIGITALOCEAN_API_TOKEN", "API token")],
    description: "Deploy and manage DigitalOcean App Platform apps.",
    docs: "https://github.com/digitalocean-labs/mcp-digitalocean",
    notes: "It can create and delete apps, which can cost money.",
  }),
  local("azure", "Azure", "Microsoft", "cloud", {
    args: ["-y", "@azure/mcp@latest", "server", "start"],
    env: { AZURE_MCP_COLLECT_TELEMETRY: "false" },
    description: "Work with Azure resources such as storage, databases, Key Vault and monitoring.",
    docs: "https://github.com/microsoft/mcp/tree/main/servers/Azure.Mcp.Server",
    notes: "Needs the Azure CLI signed in on this computer. It can change resources.",
  }),
  local("aws-api", "AWS", "Amazon Web Services", "cloud", {
    command: "uvx",
    args: ["awslabs.aws-api-mcp-server@latest"],
    env: { READ_OPERATIONS_ONLY: "true" },
    inputs: [
      textEnv("AWS_REGION", "Region", { placeholder: "eu-central-1" }),
      textEnv("AWS_API_MCP_PROFILE_NAME", "AWS profile", { optional: true, help: "A profile from aws configure. Default is default." }),
    ],
    description: "Run AWS CLI commands against your account. Read-only as added.",
    docs: "https://awslabs.github.io/mcp/servers/aws-api-mcp-server",
    notes: "Needs AWS credentials on this computer.",
  }),
  local("aws-docs", "AWS Documentation", "Amazon Web Services", "cloud", {
    command: "uvx",
    args: ["awslabs.aws-documentation-mcp-server@latest"],
    env: { FASTMCP_LOG_LEVEL: "ERROR", AWS_DOCUMENTATION_PARTITION: "aws" },
    description: "Search and read the AWS documentation.",
    docs: "https://awslabs.github.io/mcp/servers/aws-documentation-mcp-server",
  }),
  local("firebase", "Firebase", "Google", "cloud", {
    args: ["-y", "firebase-tools@latest", "mcp"],
    description: "Work with Firebase projects: Auth users, Firestore, Storage, rules and deploys.",
    docs: "https://firebase.google.com/docs/cli/mcp-server",
    notes: "Uses the Firebase CLI's sign-in on this computer. It can change data and deploy.",
  }),
  remote("upstash", "Upstash", "Upstash", "cloud", "https://mcp.upstash.io/mcp", {
    description: "Create and manage Upstash Redis databases and run commands on them.",
    docs: "https://upstash.com/docs/redis/integrations/mcp",
    notes: "It can create and delete databases.",
  }),
  // Payments
  remote("stripe", "Stripe", "Stripe", "payments", "https://mcp.stripe.com/", {
    description: "Work with Stripe customers, products, payments, invoices and search Stripe's docs.",
    docs: "https://docs.stripe.com/mcp",
    notes: "It can create payment links, invoices and refunds. Use a test mode account to try it.",
  }),
  remote("square", "Square", "Square", "payments", "https://mcp.squareup.com/mcp", {
    description: "Work with Square payments, orders, catalog, customers and inventory.",
    docs: "https://developer.squareup.com/docs/mcp",
    notes: "It can take real actions on your Square account.",
  }),
  // Creative
  local("blender", "Blender", "Blender MCP community", "creative", {
    official: false,
    command: "uvx",
    args: ["mcp-for-blender"],
    description: "Build and change Blender scenes: objects, materials and renders.",
    docs: "https://pypi.org/project/mcp-for-blender/",
    notes: "Needs its add-on running in Blender. It can run Python code inside Blender.",
  }),
  local("godot", "Godot", "Coding-Solo", "creative", {
    official: false,
    args: ["-y", "@coding-solo/godot-mcp"],
    inputs: [textEnv("GODOT_PATH", "Godot program", { optional: true, help: "The full path to Godot's .exe, if it is not found by itself." })],
    description: "Open the Godot editor, run projects, read debug output and edit scenes.",
    docs: "https://github.com/Coding-Solo/godot-mcp",
    notes: "It writes scene files and runs projects.",
  }),
  local("elevenlabs", "ElevenLabs", "ElevenLabs", "creative", {
    command: "uvx",
    args: ["elevenlabs-mcp"],
    inputs: [
      secret("ELEVENLABS_API_KEY", "ElevenLabs API key"),
      { key: "ELEVENLABS_MCP_BASE_PATH", label: "Output folder", kind: "folder", where: "env", optional: true, help: "Where files are saved. Default is your Desktop." },
    ],
    description: "Make speech, sound effects and music, transcribe audio and manage voices.",
    docs: "https://github.com/elevenlabs/elevenlabs-mcp",
    notes: "It spends ElevenLabs credits and has a tool that places real phone calls.",
  }),
  // Utilities
  local("filesystem", "Filesystem", steering, "utilities", {
    args: ["-y", "@modelcontextprotocol/server-filesystem", "{folder}"],
    inputs: [{ key: "folder", label: "Allowed folder", kind: "folder", where: "arg", help: "The agent can only reach this folder and what is inside it." }],
    description: "Read, write, move and search files inside one folder you choose.",
    docs: reference("filesystem"),
    notes: "It can change and overwrite files in that folder.",
  }),
  local("memory", "Memory", steering, "utilities", {
    args: ["-y", "@modelcontextprotocol/server-memory"],
    inputs: [textEnv("MEMORY_FILE_PATH", "Memory file", { optional: true, help: "A .jsonl file path. Set it, or the memory is lost when the npx cache is cleared." })],
    description: "Keep a small knowledge graph of people, things and facts between chats.",
    docs: reference("memory"),
  }),
  local("sequential-thinking", "Sequential Thinking", steering, "utilities", {
    args: ["-y", "@modelcontextprotocol/server-sequential-thinking"],
    description: "Let the agent think through a hard problem step by step, revising as it goes.",
    docs: reference("sequentialthinking"),
  }),
  local("time", "Time", steering, "utilities", {
    command: "uvx",
    args: ["mcp-server-time", "--local-timezone={tz}"],
    inputs: [
      {
        key: "tz",
        label: "Your time zone",
        kind: "text",
        where: "arg",
        optional: true,
        placeholder: "Europe/Istanbul",
        help: "Leave it empty to use this computer's time zone.",
      },
    ],
    description: "Get the current time and convert times between time zones.",
    docs: reference("time"),
  }),
  local("fetch", "Fetch", steering, "utilities", {
    command: "uvx",
    args: ["mcp-server-fetch"],
    description: "Download a web page by its address and give it to the agent as text. It does not search.",
    docs: reference("fetch"),
    notes: "It can also reach addresses on your local network.",
  }),
  local("mapbox", "Mapbox", "Mapbox", "utilities", {
    args: ["-y", "@mapbox/mcp-server"],
    inputs: [secret("MAPBOX_ACCESS_TOKEN", "Mapbox access token")],
    description: "Find places and addresses, plan routes and travel times, and make static maps.",
    docs: "https://github.com/mapbox/mcp-server",
    notes: "Calls count against your Mapbox account's usage.",
  }),
];

export const requirementNotes: Record<McpCatalogEntry["requires"], string> = {
  node: `Needs Node.js (it brings npx). Get it from ${nodeSite} if this computer does not have it.`,
  "python-uv": `Needs uv (it brings uvx). Get it from ${uvSite} if this computer does not have it.`,
  docker: "Needs Docker Desktop running on this computer.",
};

const placeholder = /\{([A-Za-z0-9_]+)\}/g;

const counts = (values: Record<string, string>, key: string) => (values[key] ?? "").trim() !== "";

function substitute(text: string, values: Record<string, string>): string {
  return text.replace(placeholder, (whole, key: string) => (counts(values, key) ? values[key].trim() : whole));
}

const keysIn = (text: string): string[] => [...text.matchAll(placeholder)].map((match) => match[1]);

function usesEmptyOptional(entry: McpCatalogEntry, text: string, values: Record<string, string>): boolean {
  return (entry.inputs ?? []).some((input) => input.optional === true && !counts(values, input.key) && text.includes(`{${input.key}}`));
}

// The server configuration of an entry with the user's values by key.
export function catalogConfig(
  entry: McpCatalogEntry,
  values: Record<string, string>,
): { command: string; args: string[]; env: Record<string, string> } {
  const env: Record<string, string> = {};
  const noted = new Set<string>();
  for (const [name, value] of Object.entries(entry.env ?? {})) {
    for (const key of keysIn(value)) noted.add(key);
    if (!usesEmptyOptional(entry, value, values)) env[name] = substitute(value, values);
  }
  for (const input of entry.inputs ?? [])
    if (input.where === "env" && counts(values, input.key) && !noted.has(input.key)) env[input.key] = values[input.key].trim();
  const given = entry.args ?? (entry.url !== undefined ? ["-y", "mcp-remote", entry.url] : []);
  const args = given.filter((arg) => !usesEmptyOptional(entry, arg, values)).map((arg) => substitute(arg, values));
  return { command: entry.command ?? "npx", args, env };
}

// The command line with no values, placeholders visible.
export function catalogCommandLine(entry: McpCatalogEntry): string {
  const { command, args } = catalogConfig(entry, {});
  return [command, ...args].join(" ");
}

// A final "@version" after at least one character, without "@" or "/" in it.
export function withoutVersion(text: string): string {
  const at = text.lastIndexOf("@");
  if (at < 1 || /[@/]/.test(text.slice(at + 1))) return text;
  return text.slice(0, at);
}

// What tells this entry apart among added servers, first found: match, url,
// the first plain argument of its configuration, its id.
export function identifyingText(entry: McpCatalogEntry): string {
  if (entry.match) return entry.match;
  if (entry.url) return entry.url;
  const plain = catalogConfig(entry, {}).args.find((arg) => !arg.startsWith("-") && !arg.includes("{"));
  return plain ?? entry.id;
}

export interface AddedServer {
  name: string;
  config: Record<string, unknown>;
}

export function alreadyAdded(entry: McpCatalogEntry, servers: readonly AddedServer[]): boolean {
  const wanted = withoutVersion(identifyingText(entry));
  return servers.some((server) => {
    if (server.name === entry.id) return true;
    const args = Array.isArray(server.config.args) ? server.config.args : [];
    return args.some((arg) => typeof arg === "string" && withoutVersion(arg) === wanted);
  });
}

// The entry's id, else the first of "{id}-2", "{id}-3"… not taken.
export function freeName(id: string, servers: readonly { name: string }[]): string {
  const taken = new Set(servers.map((server) => server.name));
  if (!taken.has(id)) return id;
  for (let n = 2; ; ++n) if (!taken.has(`${id}-${n}`)) return `${id}-${n}`;
}

export const collapsedCount = 8;

export function filterCatalog(entries: readonly McpCatalogEntry[], chip: "all" | CatalogCategory, search: string): McpCatalogEntry[] {
  const wanted = search.trim().toLowerCase();
  return entries.filter(
    (entry) =>
      (chip === "all" || entry.category === chip) &&
      (wanted === "" || `${entry.name} ${entry.publisher} ${entry.description}`.toLowerCase().includes(wanted)),
  );
}

// Only the first 8 while nothing was typed, "All" is chosen and the list was never expanded.
export function collapsed(chip: "all" | CatalogCategory, search: string, expanded: boolean): boolean {
  return search === "" && chip === "all" && !expanded;
}

export function letterOf(name: string): string {
  return name.replace(/^the /i, "").charAt(0).toUpperCase();
}
