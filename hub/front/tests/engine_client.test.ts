// The engine client over a recording fetch: every method's request, the
// call routine's failures, ids that must stay one path segment, freeGpu,
// the lease and the binary helpers.
import { afterEach, describe, expect, it, vi } from "vitest";
import { EngineClient, EngineError } from "@/lib/engine_client";
import { chunked, connection, json, recordingFetch } from "./engine_fetch";

afterEach(() => vi.unstubAllGlobals());

type Row = [name: string, call: (c: EngineClient, id: string) => Promise<unknown>, method: string, path: (e: string) => string, body?: unknown];

const v1 = "/engine/v1";
const obj = { a: 1, none: undefined };
const sent = { a: 1 };

// Every method of the client but the streams, the lease's own calls and report.
const rows: Row[] = [
  ["status", (c) => c.status(), "GET", () => `${v1}/status`],
  ["clients", (c) => c.clients(), "GET", () => `${v1}/clients`],
  ["revokeClient", (c, id) => c.revokeClient(id), "DELETE", (e) => `${v1}/clients/${e}`],
  ["shutdown", (c) => c.shutdown(), "POST", () => `${v1}/shutdown`],
  ["account", (c) => c.account(), "GET", () => `${v1}/account`],
  ["signIn", (c) => c.signIn(), "POST", () => `${v1}/account/sign-in`],
  ["signIn stepUp false", (c) => c.signIn({ stepUp: false }), "POST", () => `${v1}/account/sign-in`],
  ["signIn stepUp", (c) => c.signIn({ stepUp: true }), "POST", () => `${v1}/account/sign-in`, { stepUp: true }],
  ["signOut", (c) => c.signOut(), "POST", () => `${v1}/account/sign-out`],
  ["refreshAccount", (c) => c.refreshAccount(), "POST", () => `${v1}/account/refresh`],
  ["accessToken", (c) => c.accessToken(), "GET", () => `${v1}/account/token`],
  ["hardware", (c) => c.hardware(), "GET", () => `${v1}/hardware`],
  ["installRuntime", (c) => c.installRuntime(), "POST", () => `${v1}/runtime/install`],
  ["models", (c) => c.models(), "GET", () => `${v1}/models`],
  ["pull", (c, id) => c.pull(id), "POST", () => `${v1}/models/pull`, "name"],
  ["pausePull", (c, id) => c.pausePull(id), "POST", (e) => `${v1}/models/${e}/pause`],
  ["deleteModel", (c, id) => c.deleteModel(id), "DELETE", (e) => `${v1}/models/${e}`],
  ["unloadModel", (c, id) => c.unloadModel(id), "POST", (e) => `${v1}/models/${e}/unload`],
  ["gpu", (c) => c.gpu(), "GET", () => `${v1}/gpu`],
  ["freeGpu", (c) => c.freeGpu(), "POST", () => `${v1}/gpu/free`],
  ["lease", (c) => c.lease("image", { priority: 2, label: "Pallex" }), "POST", () => `${v1}/gpu/lease`, { kind: "image", priority: 2, label: "Pallex" }],
  ["catalog", (c) => c.catalog(), "GET", () => `${v1}/catalog`],
  ["refreshCatalog", (c) => c.refreshCatalog(), "POST", () => `${v1}/catalog/refresh`],
  ["storage", (c) => c.storage(), "GET", () => `${v1}/storage`],
  ["moveStorage", (c) => c.moveStorage("/data"), "POST", () => `${v1}/storage/move`, { root: "/data" }],
  ["packs.list", (c) => c.packs.list(), "GET", () => `${v1}/packs`],
  ["packs.install", (c, id) => c.packs.install(id), "POST", (e) => `${v1}/packs/${e}/install`, {}],
  ["packs.install options", (c, id) => c.packs.install(id, obj), "POST", (e) => `${v1}/packs/${e}/install`, sent],
  ["packs.resume", (c, id) => c.packs.resume(id), "POST", (e) => `${v1}/packs/${e}/resume`],
  ["packs.pause", (c, id) => c.packs.pause(id), "POST", (e) => `${v1}/packs/${e}/pause`],
  ["packs.remove", (c, id) => c.packs.remove(id), "DELETE", (e) => `${v1}/packs/${e}`],
  ["packs.legacy", (c) => c.packs.legacy(), "GET", () => `${v1}/packs/legacy`],
  ["packs.removeLegacy", (c) => c.packs.removeLegacy(), "POST", () => `${v1}/packs/legacy/remove`],
  ["llm.status", (c) => c.llm.status(), "GET", () => `${v1}/llm`],
  ["llm.setActive", (c) => c.llm.setActive("qwen3:8b"), "POST", () => `${v1}/llm/active`, { model: "qwen3:8b" }],
  ["llm.settings", (c) => c.llm.settings(obj), "POST", () => `${v1}/llm/settings`, sent],
  ["llm.setSource", (c) => c.llm.setSource("custom"), "POST", () => `${v1}/llm/source`, { source: "custom" }],
  ["llm.setCustom", (c) => c.llm.setCustom(obj), "POST", () => `${v1}/llm/custom`, sent],
  ["llm.setInAccount", (c, id) => c.llm.setInAccount(id, true), "POST", (e) => `${v1}/llm/custom/${e}/account`, { on: true }],
  ["llm.useCustom", (c, id) => c.llm.useCustom(id), "POST", (e) => `${v1}/llm/custom/${e}/use`],
  ["llm.removeCustom", (c, id) => c.llm.removeCustom(id), "DELETE", (e) => `${v1}/llm/custom/${e}`],
  ["llm.clearCustom", (c) => c.llm.clearCustom(), "DELETE", () => `${v1}/llm/custom`],
  ["llm.choices", (c) => c.llm.choices(), "GET", () => `${v1}/llm/choices`],
  ["llm.sessions", (c) => c.llm.sessions(), "GET", () => `${v1}/llm/sessions`],
  ["llm.setAppDefault", (c) => c.llm.setAppDefault({ choice: "local:x", effort: null }), "POST", () => `${v1}/llm/app-default`, { choice: "local:x", effort: null }],
  ["llm.expert", (c) => c.llm.expert(), "GET", () => `${v1}/llm/expert`],
  ["llm.setExpert", (c) => c.llm.setExpert(obj), "PUT", () => `${v1}/llm/expert`, sent],
  ["llm.customModels", (c) => c.llm.customModels(obj), "POST", () => `${v1}/llm/custom/models`, sent],
  ["llm.access", (c) => c.llm.access(), "GET", () => `${v1}/custom-endpoint/access`],
  ["llm.requestAccess", (c) => c.llm.requestAccess(obj), "POST", () => `${v1}/custom-endpoint/access`, sent],
  ["hosted.setUsePurchased", (c) => c.hosted.setUsePurchased(true), "PUT", () => `${v1}/hosted/usage`, { usePurchased: true }],
  ["hosted.setUsePurchased ask", (c) => c.hosted.setUsePurchased(null), "PUT", () => `${v1}/hosted/usage`, { usePurchased: null }],
  ["usage.get", (c) => c.usage.get(), "GET", () => `${v1}/usage`],
  ["usage.clear", (c) => c.usage.clear(), "DELETE", () => `${v1}/usage`],
  ["usage.prices", (c) => c.usage.prices(), "GET", () => `${v1}/prices`],
  ["memory.remember", (c) => c.memory.remember(obj), "POST", () => `${v1}/memory/remember`, sent],
  ["memory.recall", (c) => c.memory.recall(obj), "POST", () => `${v1}/memory/recall`, sent],
  ["memory.list", (c) => c.memory.list(), "GET", () => `${v1}/memory/items`],
  ["memory.list pinned false", (c) => c.memory.list({ pinned: false }), "GET", () => `${v1}/memory/items`],
  ["memory.list filters", (c) => c.memory.list({ q: "a b&c", project: "", pinned: true, limit: 5, app: undefined, kind: null }), "GET", () => `${v1}/memory/items?q=a%20b%26c&pinned=true&limit=5`],
  ["memory.projects", (c) => c.memory.projects(), "GET", () => `${v1}/memory/projects`],
  ["memory.update", (c, id) => c.memory.update(id, obj), "PUT", (e) => `${v1}/memory/items/${e}`, sent],
  ["memory.remove", (c, id) => c.memory.remove(id), "DELETE", (e) => `${v1}/memory/items/${e}`],
  ["memory.settings", (c) => c.memory.settings(), "GET", () => `${v1}/memory/settings`],
  ["memory.setSettings", (c) => c.memory.setSettings(obj), "PUT", () => `${v1}/memory/settings`, sent],
  ["memory.importPreview", (c) => c.memory.importPreview(obj), "POST", () => `${v1}/memory/import/preview`, sent],
  ["memory.import", (c) => c.memory.import(obj), "POST", () => `${v1}/memory/import`, sent],
  ["memory.imports", (c) => c.memory.imports(), "GET", () => `${v1}/memory/imports`],
  ["memory.undoImport", (c, id) => c.memory.undoImport(id), "DELETE", (e) => `${v1}/memory/imports/${e}`],
  ["memory.export", (c) => c.memory.export(), "GET", () => `${v1}/memory/export`],
  ["mcp.list", (c) => c.mcp.list(), "GET", () => `${v1}/mcp/servers`],
  ["mcp.peek", (c) => c.mcp.peek(), "GET", () => `${v1}/mcp/servers?peek=1`],
  ["mcp.tools", (c) => c.mcp.tools(), "GET", () => `${v1}/mcp/tools`],
  ["mcp.save", (c) => c.mcp.save("fs", { command: "npx" }, "old"), "POST", () => `${v1}/mcp/servers`, { name: "fs", config: { command: "npx" }, originalName: "old" }],
  ["mcp.save new", (c) => c.mcp.save("fs", { command: "npx" }), "POST", () => `${v1}/mcp/servers`, { name: "fs", config: { command: "npx" } }],
  ["mcp.remove", (c, id) => c.mcp.remove(id), "DELETE", (e) => `${v1}/mcp/servers/${e}`],
  ["mcp.setEnabled", (c, id) => c.mcp.setEnabled(id, false), "POST", (e) => `${v1}/mcp/servers/${e}/enabled`, { enabled: false }],
  ["mcp.restart", (c, id) => c.mcp.restart(id), "POST", (e) => `${v1}/mcp/servers/${e}/restart`],
  ["mcp.reload", (c) => c.mcp.reload(), "POST", () => `${v1}/mcp/reload`],
  ["mcp.logs", (c, id) => c.mcp.logs(id), "GET", (e) => `${v1}/mcp/servers/${e}/logs`],
  ["mcp.clearLogs", (c, id) => c.mcp.clearLogs(id), "DELETE", (e) => `${v1}/mcp/servers/${e}/logs`],
  ["mcp.import", (c) => c.mcp.import("{}"), "POST", () => `${v1}/mcp/import`, { json: "{}" }],
  ["mcp.call", (c) => c.mcp.call("fs", "read", { p: 1 }), "POST", () => `${v1}/mcp/call`, { server: "fs", tool: "read", arguments: { p: 1 } }],
  ["darovo.status", (c) => c.darovo.status(), "GET", () => `${v1}/darovo`],
  ["darovo.bots", (c) => c.darovo.bots(), "GET", () => `${v1}/darovo/bots`],
  ["darovo.bot", (c, id) => c.darovo.bot(id), "GET", (e) => `${v1}/darovo/bots/${e}`],
  ["darovo.save", (c, id) => c.darovo.save({ id, steps: [] }), "PUT", (e) => `${v1}/darovo/bots/${e}`, "plan"],
  ["darovo.remove", (c, id) => c.darovo.remove(id), "DELETE", (e) => `${v1}/darovo/bots/${e}`],
  ["darovo.validate", (c) => c.darovo.validate(obj), "POST", () => `${v1}/darovo/validate`, sent],
  ["darovo.versions", (c, id) => c.darovo.versions(id), "GET", (e) => `${v1}/darovo/bots/${e}/versions`],
  ["darovo.version", (c, id) => c.darovo.version(id, id), "GET", (e) => `${v1}/darovo/bots/${e}/versions/${e}`],
  ["darovo.launch", (c, id) => c.darovo.launch(id), "POST", (e) => `${v1}/darovo/bots/${e}/launch`],
  ["darovo.ground", (c, id) => c.darovo.ground(id), "POST", (e) => `${v1}/darovo/bots/${e}/ground`],
  ["darovo.groundAll", (c) => c.darovo.groundAll(), "POST", () => `${v1}/darovo/ground-all`],
  ["darovo.knowledge.list", (c, id) => c.darovo.knowledge.list(id), "GET", (e) => `${v1}/darovo/bots/${e}/knowledge`],
  ["darovo.knowledge.put", (c, id) => c.darovo.knowledge.put(id, id, "ZGF0YQ==", undefined), "PUT", (e) => `${v1}/darovo/bots/${e}/knowledge/${e}`, { data: "ZGF0YQ==" }],
  ["darovo.knowledge.remove", (c, id) => c.darovo.knowledge.remove(id, id), "DELETE", (e) => `${v1}/darovo/bots/${e}/knowledge/${e}`],
  ["darovo.image", (c) => c.darovo.image(obj), "POST", () => `${v1}/darovo/image`, sent],
  ["darovo.fly", (c, id) => c.darovo.fly(id), "POST", (e) => `${v1}/darovo/bots/${e}/fly`],
  ["darovo.test", (c, id) => c.darovo.test(id), "POST", (e) => `${v1}/darovo/bots/${e}/test`],
  ["darovo.flights", (c) => c.darovo.flights(), "GET", () => `${v1}/darovo/flights`],
  ["darovo.flights limit 0", (c, id) => c.darovo.flights({ limit: 0, bot: id }), "GET", (e) => `${v1}/darovo/flights?bot=${e}`],
  ["darovo.flights both", (c) => c.darovo.flights({ limit: 20, bot: "b" }), "GET", () => `${v1}/darovo/flights?bot=b&limit=20`],
  ["darovo.flight", (c, id) => c.darovo.flight(id), "GET", (e) => `${v1}/darovo/flights/${e}`],
  ["darovo.answer", (c, id) => c.darovo.answer(id, "s1", "yes"), "POST", (e) => `${v1}/darovo/flights/${e}/answer`, { stepId: "s1", answer: "yes" }],
  ["darovo.connections", (c) => c.darovo.connections(), "GET", () => `${v1}/darovo/connections`],
  ["darovo.connectTelegram", (c) => c.darovo.connectTelegram("t"), "PUT", () => `${v1}/darovo/connections/telegram`, { token: "t" }],
  ["darovo.disconnectTelegram", (c) => c.darovo.disconnectTelegram(), "DELETE", () => `${v1}/darovo/connections/telegram`],
  ["darovo.decideChat", (c, id) => c.darovo.decideChat(id, "allowed", ""), "POST", (e) => `${v1}/darovo/connections/telegram/chats/${e}`, { state: "allowed" }],
  ["darovo.decideChat alias", (c, id) => c.darovo.decideChat(id, "allowed", "Mum"), "POST", (e) => `${v1}/darovo/connections/telegram/chats/${e}`, { state: "allowed", alias: "Mum" }],
  ["vault.list", (c) => c.vault.list(), "GET", () => `${v1}/vault`],
  ["vault.set", (c, id) => c.vault.set(id, "v"), "PUT", (e) => `${v1}/vault/${e}`, { value: "v" }],
  ["vault.remove", (c, id) => c.vault.remove(id), "DELETE", (e) => `${v1}/vault/${e}`],
  ["teams.overview", (c) => c.teams.overview(), "GET", () => `${v1}/teams`],
  ["teams.mine", (c) => c.teams.mine(), "GET", () => `${v1}/teams/mine`],
  ["teams.mine app", (c, id) => c.teams.mine(id), "GET", (e) => `${v1}/teams/mine?app=${e}`],
  ["teams.save", (c, id) => c.teams.save(id, obj), "PUT", (e) => `${v1}/teams/${e}`, sent],
  ["teams.remove", (c, id) => c.teams.remove(id), "DELETE", (e) => `${v1}/teams/${e}`],
  ["teams.assign", (c) => c.teams.assign("t1"), "POST", () => `${v1}/teams/assign`, { teamId: "t1" }],
  ["teams.assign app", (c) => c.teams.assign("t1", "quodex"), "POST", () => `${v1}/teams/assign`, { teamId: "t1", app: "quodex" }],
  ["teams.saveAgent", (c, id) => c.teams.saveAgent({ id }), "PUT", (e) => `${v1}/agents/${e}`, "agent"],
  ["teams.removeAgent", (c, id) => c.teams.removeAgent(id), "DELETE", (e) => `${v1}/agents/${e}`],
  ["teams.importLegacy", (c) => c.teams.importLegacy(obj), "POST", () => `${v1}/teams/import`, sent],
  ["library.list", (c) => c.library.list(), "GET", () => `${v1}/library`],
  ["library.list kind", (c) => c.library.list({ kind: "image", q: "" }), "GET", () => `${v1}/library?kind=image`],
  ["library.list false", (c) => c.library.list({ starred: false, app: null }), "GET", () => `${v1}/library?starred=false`],
  ["library.get", (c, id) => c.library.get(id), "GET", (e) => `${v1}/library/${e}`],
  ["library.register", (c) => c.library.register(obj), "POST", () => `${v1}/library`, sent],
  ["library.remove", (c, id) => c.library.remove(id), "DELETE", (e) => `${v1}/library/${e}`],
  ["library.sync", (c) => c.library.sync(), "GET", () => `${v1}/library/sync`],
  ["library.setSync", (c) => c.library.setSync(true), "POST", () => `${v1}/library/sync`, { enabled: true }],
  ["library.removeFromCloud", (c) => c.library.removeFromCloud("i"), "POST", () => `${v1}/library/sync/remove`, { item: "i" }],
  ["library.backUpAgain", (c) => c.library.backUpAgain("i"), "POST", () => `${v1}/library/sync/include`, { item: "i" }],
  ["library.clearCloud", (c) => c.library.clearCloud(), "POST", () => `${v1}/library/sync/clear`],
  ["library.backupNow", (c) => c.library.backupNow(), "POST", () => `${v1}/library/sync/now`, {}],
  ["library.backupNow item", (c) => c.library.backupNow("i"), "POST", () => `${v1}/library/sync/now`, { item: "i" }],
  ["handoffs.targets", (c, id) => c.handoffs.targets(id), "GET", (e) => `${v1}/handoffs/targets?item=${e}`],
  ["handoffs.create", (c) => c.handoffs.create(obj), "POST", () => `${v1}/handoffs`, sent],
  ["handoffs.list", (c) => c.handoffs.list(), "GET", () => `${v1}/handoffs`],
  ["handoffs.accept", (c, id) => c.handoffs.accept(id), "POST", (e) => `${v1}/handoffs/${e}/accept`],
  ["handoffs.complete", (c, id) => c.handoffs.complete(id, obj), "POST", (e) => `${v1}/handoffs/${e}/complete`, sent],
  ["handoffs.reject", (c, id) => c.handoffs.reject(id, "no"), "POST", (e) => `${v1}/handoffs/${e}/reject`, { message: "no" }],
  ["handoffs.cancel", (c, id) => c.handoffs.cancel(id), "DELETE", (e) => `${v1}/handoffs/${e}`],
  ["pallex.status", (c) => c.pallex.status(), "GET", () => `${v1}/pallex`],
  ["pallex.create", (c) => c.pallex.create(obj), "POST", () => `${v1}/pallex/jobs`, sent],
  ["pallex.cancel", (c, id) => c.pallex.cancel(id), "DELETE", (e) => `${v1}/pallex/jobs/${e}`],
  ["pallex.models", (c) => c.pallex.models(), "GET", () => `${v1}/pallex/models`],
  ["pallex.voices", (c) => c.pallex.voices(), "GET", () => `${v1}/pallex/voices`],
  ["pallex.voiceSample", (c, id) => c.pallex.voiceSample(id), "GET", (e) => `${v1}/pallex/voices/${e}/sample`],
  ["pallex.speech", (c) => c.pallex.speech(obj), "POST", () => `${v1}/pallex/speech`, sent],
  ["pallex.agentImageQuote", (c) => c.pallex.agentImageQuote(), "GET", () => `${v1}/pallex/agent-image?quality=fast`],
  ["pallex.agentImageQuote quality", (c, id) => c.pallex.agentImageQuote(id), "GET", (e) => `${v1}/pallex/agent-image?quality=${e}`],
  ["pallex.agentImage", (c) => c.pallex.agentImage(obj), "POST", () => `${v1}/pallex/agent-image`, sent],
  ["creations.list", (c, id) => c.creations.list(id), "GET", (e) => `${v1}/creations/${e}`],
  ["creations.get", (c, id) => c.creations.get(id, id), "GET", (e) => `${v1}/creations/${e}/${e}`],
  ["creations.save", (c, id) => c.creations.save(id, { id }), "PUT", (e) => `${v1}/creations/${e}/${e}`, "record"],
  ["creations.getFile", (c, id) => c.creations.getFile(id, id, id), "GET", (e) => `${v1}/creations/${e}/${e}/${e}`],
  ["creations.putFile", (c, id) => c.creations.putFile(id, id, id, "bytes"), "PUT", (e) => `${v1}/creations/${e}/${e}/${e}`, "bytes"],
  ["brands.list", (c) => c.brands.list(), "GET", () => `${v1}/brands`],
  ["brands.get", (c, id) => c.brands.get(id), "GET", (e) => `${v1}/brands/${e}`],
  ["brands.save", (c, id) => c.brands.save({ id }), "PUT", (e) => `${v1}/brands/${e}`, "brand"],
  ["brands.fetchImage", (c) => c.brands.fetchImage("https://x"), "POST", () => `${v1}/brands/fetch`, { url: "https://x" }],
  ["brands.putAsset", (c, id) => c.brands.putAsset(id, id, "data:,"), "PUT", (e) => `${v1}/brands/${e}/assets/${e}`, { dataUrl: "data:," }],
  ["brands.deleteAsset", (c, id) => c.brands.deleteAsset(id, id), "DELETE", (e) => `${v1}/brands/${e}/assets/${e}`],
  ["brands.asset", (c, id) => c.brands.asset(id, id), "GET", (e) => `${v1}/brands/${e}/assets/${e}`],
  ["gateway.status", (c) => c.gateway.status(), "GET", () => `${v1}/gateway`],
  ["gateway.setEnabled", (c) => c.gateway.setEnabled(true), "POST", () => `${v1}/gateway/enabled`, { enabled: true }],
  ["gateway.sync", (c) => c.gateway.sync(), "POST", () => `${v1}/gateway/sync`],
  ["gateway.decide", (c, id) => c.gateway.decide(id, false), "POST", (e) => `${v1}/gateway/requests/${e}`, { allow: false }],
  ["gateway.revoke", (c, id) => c.gateway.revoke(id), "DELETE", (e) => `${v1}/gateway/grants/${e}`],
  ["phone.status", (c) => c.phone.status(), "GET", () => `${v1}/phone`],
  ["phone.setEnabled", (c) => c.phone.setEnabled(false), "POST", () => `${v1}/phone/enabled`, { enabled: false }],
  ["phone.decide", (c, id) => c.phone.decide(id, true), "POST", (e) => `${v1}/phone/requests/${e}`, { allow: true }],
  ["phone.forget", (c, id) => c.phone.forget(id), "DELETE", (e) => `${v1}/phone/devices/${e}`],
  ["stopDictation", (c) => c.stopDictation(), "POST", () => `${v1}/dictation/stop`],
  ["setup.state", (c) => c.setup.state(), "GET", () => `${v1}/setup`],
  ["setup.done", (c) => c.setup.done("/data"), "POST", () => `${v1}/setup/done`, { path: "/data" }],
  ["notifications.get", (c) => c.notifications.get(), "GET", () => `${v1}/notifications`],
  ["notifications.set", (c) => c.notifications.set(obj), "PUT", () => `${v1}/notifications`, sent],
  ["appearance.get", (c) => c.appearance.get(), "GET", () => `${v1}/appearance`],
  ["appearance.set", (c) => c.appearance.set(obj), "PUT", () => `${v1}/appearance`, sent],
  ["web.fetch", (c) => c.web.fetch("https://x"), "POST", () => `${v1}/web/fetch`, { url: "https://x" }],
  ["web.settings", (c) => c.web.settings(), "GET", () => `${v1}/web/settings`],
  ["web.setSettings", (c) => c.web.setSettings(obj), "PUT", () => `${v1}/web/settings`, sent],
  ["analytics.state", (c) => c.analytics.state(), "GET", () => `${v1}/analytics`],
  ["analytics.setConsent", (c) => c.analytics.setConsent(true, "settings"), "POST", () => `${v1}/analytics/consent`, { granted: true, source: "settings" }],
  ["analytics.track", (c) => c.analytics.track({ event: "hub_opened", props: { launch: "first" } }, "1.2.3"), "POST", () => `${v1}/analytics/events`, { event: "hub_opened", props: { launch: "first" }, appVersion: "1.2.3" }],
  ["analytics.track no version", (c) => c.analytics.track({ event: "hub_opened", props: {} }), "POST", () => `${v1}/analytics/events`, { event: "hub_opened", props: {} }],
  ["analytics.preview", (c) => c.analytics.preview(), "GET", () => `${v1}/analytics/preview`],
  ["help.ask", (c) => c.help.ask(obj), "POST", () => `${v1}/help/ask`, sent],
  ["help.quota", (c) => c.help.quota(), "GET", () => `${v1}/help/quota`],
];

// Bodies built from the id the row was called with.
function expectedBody(body: unknown, id: string): unknown {
  if (body === "name") return { name: id };
  if (body === "plan") return { id, steps: [] };
  if (body === "agent" || body === "record" || body === "brand") return { id };
  return body;
}

const base = [
  ["x-engine-api", "1"],
  ["authorization", "Bearer s3cret"],
];

describe("every method", () => {
  for (const [name, call, method, path, body] of rows) {
    it(name, async () => {
      const { sent: out, client } = recordingFetch();
      await call(client, "m1");
      expect(out).toHaveLength(1);
      expect(out[0].method).toBe(method);
      expect(out[0].url).toBe(connection.baseUrl + path("m1"));
      if (body === "bytes") {
        expect(out[0].body).toBe("bytes");
        expect(out[0].headers).toEqual([...base, ["content-type", "application/octet-stream"]]);
      } else if (body === undefined) {
        expect(out[0].body).toBeUndefined();
        expect(out[0].headers).toEqual(base);
      } else {
        expect(JSON.parse(out[0].body ?? "")).toEqual(expectedBody(body, "m1"));
        expect(out[0].headers).toEqual([...base, ["content-type", "application/json"]]);
      }
    });
  }

  it("sends x-engine-app only for a connection with via, after the secret", async () => {
    const { sent: out } = recordingFetch();
    await new EngineClient({ ...connection, via: "quodex" }).status();
    expect(out[0].headers).toEqual([...base, ["x-engine-app", "quodex"]]);
  });

  it("an id with / ? # and .. stays one segment in every method that takes one", async () => {
    const id = "a/../b?c#d";
    const encoded = "a%2F..%2Fb%3Fc%23d";
    for (const [name, call, , path, body] of rows) {
      if (path("E") === path("F")) continue;
      const { sent: out, client } = recordingFetch();
      await call(client, id);
      expect(out[0].url, name).toBe(connection.baseUrl + path(encoded));
      expect(new URL(out[0].url).pathname, name).not.toContain("/../");
      if (body !== undefined && body !== "bytes") expect(JSON.parse(out[0].body ?? ""), name).toEqual(expectedBody(body, id));
      vi.unstubAllGlobals();
    }
  });

  it("refuses an id of . or .. before anything is sent", async () => {
    const { sent: out, client } = recordingFetch();
    for (const id of [".", ".."]) {
      await expect(client.deleteModel(id)).rejects.toMatchObject({ status: 400, code: "invalid_id" });
      await expect(client.lease("x").then(() => client.darovo.version("b", id))).rejects.toBeInstanceOf(EngineError);
    }
    expect(out.every((s) => !s.path.includes("/models/"))).toBe(true);
  });
});

describe("headers", () => {
  it("come in order, in lower case, extras replacing earlier ones", () => {
    const client = new EngineClient({ ...connection, via: "pallex" });
    expect(Object.entries(client.headers({ "X-Engine-Run": "r", Accept: "a", "x-engine-app": "other" }))).toEqual([
      ["x-engine-api", "1"],
      ["authorization", "Bearer s3cret"],
      ["x-engine-app", "other"],
      ["x-engine-run", "r"],
      ["accept", "a"],
    ]);
    expect(client.app).toBe("hub");
    expect(client.conn).toEqual({ ...connection, via: "pallex" });
  });

  it("a subclass's headers go with every request: calls, the streams and the report's token", async () => {
    class Tagged extends EngineClient {
      headers(extra?: Record<string, string>) {
        return { ...super.headers(extra), "x-engine-api": "0" };
      }
    }
    const { sent, answers } = recordingFetch();
    answers.push(json({}), chunked(["data: [DONE]\n\n"]), chunked([]), json({}, 401));
    const client = new Tagged(connection);
    await client.status();
    await client.chat({ messages: [] });
    await client.dictate({ language: "en" });
    await client.report({ source: "hub:chat", reason: "wrong", excerpt: "x" }).catch(() => {});
    expect(sent.map((s) => s.path)).toEqual(["/engine/v1/status", "/v1/chat/completions", "/engine/v1/dictation", "/engine/v1/account/token"]);
    expect(sent.map((s) => Object.fromEntries(s.headers)["x-engine-api"])).toEqual(["0", "0", "0", "0"]);
  });
});

describe("the call routine", () => {
  const failures: Array<[string, Response | Error, Partial<EngineError> & { detail?: unknown }]> = [
    ["an HTML 500", new Response("<html>oops</html>", { status: 500 }), { status: 500, code: "error", message: "HTTP 500", detail: {} }],
    ["an empty 404", new Response("", { status: 404 }), { status: 404, code: "error", message: "HTTP 404", detail: {} }],
    [
      "an unsupported API version",
      json({ error: { code: "unsupported_api_version", message: "Update the app or the Engine.", supported: { min: 1, max: 1 } } }, 426),
      {
        status: 426,
        code: "unsupported_api_version",
        message: "Update the app or the Engine.",
        detail: { code: "unsupported_api_version", message: "Update the app or the Engine.", supported: { min: 1, max: 1 } },
      },
    ],
    ["an error that is no object", json({ error: "nope" }, 400), { status: 400, code: "error", message: "HTTP 400", detail: {} }],
    ["a network failure", new TypeError("Failed to fetch"), { status: 0, code: "engine_unreachable", message: "Failed to fetch" }],
  ];
  for (const [name, answer, want] of failures) {
    it(`fails on ${name}`, async () => {
      const { answers, client } = recordingFetch();
      answers.push(answer);
      const error = await client.status().catch((e: unknown) => e);
      expect(error).toBeInstanceOf(EngineError);
      expect(error).toBeInstanceOf(Error);
      expect(error).toMatchObject(want);
    });
  }

  it("answers {} for a 2xx with an empty or non-JSON body", async () => {
    const { answers, client } = recordingFetch();
    answers.push(new Response(null, { status: 204 }), new Response("ok", { status: 200 }));
    expect(await client.deleteModel("m")).toEqual({});
    expect(await client.shutdown()).toEqual({});
  });

  it("a failure that is no error object reads as not reachable", async () => {
    vi.stubGlobal("fetch", () => Promise.reject("gone"));
    await expect(new EngineClient(connection).status()).rejects.toMatchObject({
      status: 0,
      code: "engine_unreachable",
      message: "The Engine is not reachable.",
    });
  });

  it("an abort, before the reply and while its body is read, is engine_unreachable", async () => {
    const { answers, client } = recordingFetch();
    const early = new AbortController();
    early.abort();
    await expect(client.call("GET", "/engine/v1/status", undefined, early.signal)).rejects.toMatchObject({
      status: 0,
      code: "engine_unreachable",
    });
    const late = new AbortController();
    answers.push((request) => {
      setTimeout(() => late.abort(), 5);
      return chunked(['{"a":'], { hold: true, signal: request.signal });
    });
    await expect(client.call("GET", "/engine/v1/status", undefined, late.signal)).rejects.toMatchObject({ code: "engine_unreachable" });
  });
});

describe("freeGpu", () => {
  it("falls back to the runtime unload on a 404", async () => {
    const { sent: out, answers, client } = recordingFetch();
    answers.push(json({ error: { code: "not_found", message: "no route" } }, 404), json({ unloaded: ["qwen3:8b"] }));
    expect(await client.freeGpu()).toEqual({ freed: ["qwen3:8b"] });
    expect(out.map((s) => `${s.method} ${s.path}`)).toEqual(["POST /engine/v1/gpu/free", "POST /engine/v1/runtime/unload"]);
  });

  it("throws a 500 as it came, without the fallback", async () => {
    const { sent: out, answers, client } = recordingFetch();
    answers.push(json({ error: { code: "busy", message: "GPU busy" } }, 500));
    await expect(client.freeGpu()).rejects.toMatchObject({ status: 500, code: "busy", message: "GPU busy" });
    expect(out).toHaveLength(1);
  });

  it("throws the fallback's own failure", async () => {
    const { answers, client } = recordingFetch();
    answers.push(json({}, 404), json({ error: { code: "runtime_down", message: "down" } }, 503));
    await expect(client.freeGpu()).rejects.toMatchObject({ status: 503, code: "runtime_down" });
  });
});

describe("the GPU lease", () => {
  it("beats and releases its own id, encoded, and the signal aborts the queueing", async () => {
    const { sent: out, answers, client } = recordingFetch();
    answers.push(json({ id: "l/1" }));
    const lease = await client.lease("llm");
    expect(JSON.parse(out[0].body ?? "")).toEqual({ kind: "llm" });
    await lease.beat();
    await lease.release();
    expect(out.slice(1).map((s) => `${s.method} ${s.path}`)).toEqual([
      "POST /engine/v1/gpu/lease/l%2F1/beat",
      "DELETE /engine/v1/gpu/lease/l%2F1",
    ]);
    const stop = new AbortController();
    stop.abort();
    await expect(client.lease("llm", { signal: stop.signal })).rejects.toMatchObject({ code: "engine_unreachable" });
  });
});

describe("the binary helpers and analytics", () => {
  it("voiceSample and getFile fail with the engine's error; brands.asset with not_found", async () => {
    const { answers, client } = recordingFetch();
    answers.push(
      json({ error: { code: "no_voice", message: "No such voice." } }, 404),
      new Response("<html>", { status: 500 }),
      json({ error: { code: "gone" } }, 410),
    );
    await expect(client.pallex.voiceSample("v")).rejects.toMatchObject({ status: 404, code: "no_voice", message: "No such voice.", detail: {} });
    await expect(client.creations.getFile("c", "i", "f")).rejects.toMatchObject({ status: 500, code: "error", message: "HTTP 500" });
    await expect(client.brands.asset("b", "logo")).rejects.toMatchObject({ status: 410, code: "not_found", message: "Asset not found." });
  });

  it("answers blobs and bytes, and lets a failed request through unchanged", async () => {
    const { answers, client } = recordingFetch();
    answers.push(new Response("OggS"), new Response("abc"));
    expect((await client.pallex.voiceSample("v")).size).toBe(4);
    expect(new TextDecoder().decode(await client.creations.getFile("c", "i", "f"))).toBe("abc");
    const failure = new TypeError("Failed to fetch");
    answers.push(failure);
    await expect(client.brands.asset("b", "a")).rejects.toBe(failure);
  });

  it("speech answers audio/mpeg and the credits header, and fails like a call", async () => {
    const { answers, client } = recordingFetch();
    answers.push(
      new Response("ID3", { headers: { "x-tessivar-credits": "1.5" } }),
      new Response("ID3", { headers: { "x-tessivar-credits": "lots" } }),
      new Response("ID3"),
      json({ error: { code: "insufficient_credits", message: "Top up.", balance: 0 } }, 402),
      new TypeError("Failed to fetch"),
    );
    const first = await client.pallex.speech({ text: "hi" });
    expect(first.audio.type).toBe("audio/mpeg");
    expect(first.audio.size).toBe(3);
    expect(first.credits).toBe(1.5);
    expect((await client.pallex.speech({})).credits).toBeNull();
    expect((await client.pallex.speech({})).credits).toBeNull();
    await expect(client.pallex.speech({})).rejects.toMatchObject({ status: 402, code: "insufficient_credits", detail: { balance: 0 } });
    await expect(client.pallex.speech({})).rejects.toMatchObject({ status: 0, code: "engine_unreachable" });
  });

  it("quota always fails, track never does, mediaUrl joins the address", async () => {
    const { answers, client } = recordingFetch();
    await expect(client.pallex.quota("image")).rejects.toThrow("No daily image quota any more.");
    answers.push(json({ error: { code: "event_rejected", message: "no" } }, 400), new TypeError("down"));
    expect(await client.analytics.track({ event: "nope" })).toEqual({ queued: false });
    expect(await client.analytics.track({ event: "nope" })).toEqual({ queued: false });
    expect(client.mediaUrl("/engine/v1/library/i/file")).toBe("http://127.0.0.1:4000/engine/v1/library/i/file");
    expect(client.mediaUrl("")).toBeUndefined();
  });
});
