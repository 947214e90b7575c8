// The page kit: one step of the chat agent in the tab's page. It keeps its
// state in the page only (the data-tessivar-ref attributes, the counter
// __tessivarNext and the pointer overlay), so a new document starts afresh.
function __tessivarKit(op, args) {
  const INTERACTIVE = [
    "a[href]", "button", "input:not([type=hidden])", "textarea", "select", "summary",
    "[role=button]", "[role=link]", "[role=tab]", "[role=menuitem]", "[role=checkbox]", "[role=radio]",
    "[role=switch]", "[role=option]", "[role=combobox]", "[role=textbox]", "[contenteditable=true]",
  ].join(",");
  const PRIVATE = /pass(word|code|wd)?|parola|şifre|sifre|card.?(number|no)|cc.?(num|number)|cvc|cvv|security.?code|iban|ssn|social.?security|one.?time|otp|\bpin\b|verification.?code|doğrulama|dogrulama/i;
  const LINES = 200;
  const TEXT = 15000;

  const clip = (value, n) => {
    const text = String(value || "").replace(/\s+/g, " ").trim();
    return text.length > n ? text.slice(0, n - 1) + "\u2026" : text;
  };
  const rendered = (el) => (el && el.innerText) || "";
  const tagOf = (el) => el.tagName.toLowerCase();
  const attr = (el, name) => el.getAttribute(name) || "";
  const firstLabel = (el) => (el.labels && el.labels.length ? el.labels[0] : null);
  const formOf = (el) => el.form || el.closest("form");

  const visible = (el) => {
    const box = el.getBoundingClientRect();
    if (box.width < 1 || box.height < 1) return false;
    const style = getComputedStyle(el);
    return !(style.visibility === "hidden" || style.display === "none" || style.opacity === "0");
  };

  const label = (el) => {
    const ids = attr(el, "aria-labelledby").split(/\s+/).filter(Boolean);
    if (ids.length) {
      const joined = ids.map((id) => rendered(document.getElementById(id))).join(" ");
      if (joined.trim()) return joined;
    }
    if (attr(el, "aria-label")) return attr(el, "aria-label");
    const first = firstLabel(el);
    if (first) return rendered(first);
    const tag = tagOf(el);
    if (tag === "input" || tag === "textarea" || tag === "select")
      return attr(el, "placeholder") || attr(el, "name") || attr(el, "title");
    const image = [...el.querySelectorAll("img")].find((img) => attr(img, "alt"));
    return rendered(el) || attr(el, "title") || attr(el, "alt") || (image ? attr(image, "alt") : "") ||
      (el.value === undefined || el.value === null ? "" : String(el.value));
  };

  const role = (el) => {
    if (attr(el, "role")) return attr(el, "role");
    const tag = tagOf(el);
    if (tag === "a") return "link";
    if (tag === "input") return el.type === "submit" ? "button" : "input:" + (el.type || "text");
    if (tag === "summary") return "button";
    if (el.isContentEditable) return "textbox";
    return tag;
  };

  const sensitive = (el) => {
    const tag = tagOf(el);
    if (tag !== "input" && tag !== "textarea" && !el.isContentEditable) return false;
    if (tag === "input" && el.type === "password") return true;
    const auto = attr(el, "autocomplete").toLowerCase();
    if (auto.includes("cc-") || auto.includes("password") || auto.includes("one-time-code")) return true;
    const first = firstLabel(el);
    const words = [attr(el, "name"), el.id || "", attr(el, "aria-label"), attr(el, "placeholder"),
      first ? rendered(first) : ""].join(" ");
    return PRIVATE.test(words);
  };

  const ref = (el) => {
    const have = attr(el, "data-tessivar-ref");
    if (have) return have;
    window.__tessivarNext = (window.__tessivarNext || 0) + 1;
    const next = String(window.__tessivarNext);
    el.setAttribute("data-tessivar-ref", next);
    return next;
  };

  const find = (given) => {
    const digits = String(given).replace(/[^0-9]/g, "");
    const el = digits ? document.querySelector('[data-tessivar-ref="' + digits + '"]') : null;
    if (!el) throw new Error("No element with ref " + given + " on this page. Read the page again to get fresh refs.");
    return el;
  };

  const describe = (el) => {
    const tag = tagOf(el);
    const d = { ref: ref(el), tag, role: role(el), name: clip(label(el), 100) };
    if (tag === "a") d.href = el.hasAttribute("href") ? el.href : "";
    d.download = tag === "a" && el.hasAttribute("download");
    d.submits = !!formOf(el) &&
      ((tag === "button" && el.type === "submit") || (tag === "input" && (el.type === "submit" || el.type === "image")));
    d.sensitive = sensitive(el);
    d.host = location.host;
    return d;
  };

  const read = () => {
    const lines = [];
    for (const el of document.querySelectorAll(INTERACTIVE)) {
      if (lines.length >= LINES) break;
      if (!visible(el) || el.matches(":disabled")) continue;
      const d = describe(el);
      let line = "[" + d.ref + "] " + d.role + ' "' + d.name + '"';
      const box = d.tag === "input" && (el.type === "checkbox" || el.type === "radio");
      if ((d.tag === "input" || d.tag === "textarea") && !box) {
        if (d.sensitive) line += " (private field: the user types this)";
        else if (el.value) line += ' value="' + clip(el.value, 60) + '"';
      }
      if (box && el.checked) line += " (checked)";
      if (d.tag === "a" && !/^javascript:/i.test(el.href)) line += " \u2192 " + clip(el.href, 120);
      lines.push(line);
    }
    let text = (document.body ? rendered(document.body) : "").replace(/\n{3,}/g, "\n\n").trim();
    if (text.length > TEXT) text = text.slice(0, TEXT) + "\n[\u2026 the rest of the page is not shown]";
    return { url: location.href, title: document.title, text, elements: lines };
  };

  const removePoint = () => {
    const old = document.getElementById("__tessivar_point");
    if (old) old.remove();
    if (window.__tessivarPointTimer !== undefined) cancelAnimationFrame(window.__tessivarPointTimer);
  };

  const bringIntoView = (el) => el.scrollIntoView({ block: "center", inline: "nearest" });

  const setValue = (el, text) => {
    el.focus();
    if (el.isContentEditable) {
      const range = document.createRange();
      range.selectNodeContents(el);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      if (!document.execCommand("insertText", false, text)) el.textContent = text;
      return;
    }
    if (typeof el.select === "function") el.select();
    const inserted = document.execCommand("insertText", false, text);
    if (!inserted || el.value !== text) {
      // The built-in setter, past any the page put on the element itself.
      const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, "value").set.call(el, text);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    }
    el.dispatchEvent(new Event("change", { bubbles: true }));
  };

  const point = (el, note) => {
    removePoint();
    bringIntoView(el);
    const holder = document.createElement("div");
    holder.id = "__tessivar_point";
    holder.style.cssText = "position:fixed;inset:0;pointer-events:none;z-index:2147483647;";
    const shadow = holder.attachShadow({ mode: "closed" });
    const frame = document.createElement("div");
    frame.style.cssText = "position:fixed;border-radius:10px;box-shadow:0 0 0 3px #ffb547," +
      "0 0 0 9999px rgba(11,12,16,.28),0 0 24px 6px rgba(255,181,71,.55);transition:all .2s;";
    const bubble = document.createElement("div");
    bubble.style.cssText = "position:fixed;max-width:280px;background:#17181e;color:#f6f1e8;font-weight:600;" +
      "font-size:13px;line-height:1.45;font-family:system-ui,sans-serif;padding:10px 12px;border-radius:12px;" +
      "box-shadow:0 12px 32px rgba(0,0,0,.45),inset 0 0 0 1px rgba(255,181,71,.4);";
    const title = document.createElement("div");
    title.textContent = "Wembo";
    title.style.cssText = "display:block;font-weight:700;color:#ffb547;font-size:11px;letter-spacing:.02em;margin-bottom:3px;";
    const body = document.createElement("div");
    body.textContent = note || "Here";
    bubble.append(title, body);
    shadow.append(frame, bubble);
    document.documentElement.appendChild(holder);
    const place = () => {
      if (!holder.isConnected) return;
      const r = el.getBoundingClientRect();
      frame.style.left = r.left - 4 + "px";
      frame.style.top = r.top - 4 + "px";
      frame.style.width = r.width + 8 + "px";
      frame.style.height = r.height + 8 + "px";
      const height = bubble.offsetHeight, width = bubble.offsetWidth;
      const top = r.bottom + 12 + height < window.innerHeight ? r.bottom + 12 : Math.max(8, r.top - 12 - height);
      const left = Math.max(8, Math.min(r.left, window.innerWidth - 8 - width));
      bubble.style.top = top + "px";
      bubble.style.left = left + "px";
      window.__tessivarPointTimer = requestAnimationFrame(place);
    };
    place();
    window.addEventListener("pointerdown", removePoint, { capture: true, once: true });
  };

  const text = (value) => (value === undefined || value === null ? "" : String(value));

  switch (op) {
    case "read":
      return read();
    case "describe":
      return describe(find(args.ref));
    case "click": {
      const el = find(args.ref);
      removePoint();
      bringIntoView(el);
      if (typeof el.focus === "function") el.focus();
      el.click();
      return { ok: true, name: clip(label(el), 100) };
    }
    case "type": {
      const el = find(args.ref);
      if (sensitive(el)) throw new Error("This is a private field (password, card or code). The user types it themselves.");
      setValue(el, text(args.text));
      return { ok: true, name: clip(label(el), 100) };
    }
    case "submit": {
      const el = find(args.ref);
      const form = formOf(el);
      if (form && typeof form.requestSubmit === "function") form.requestSubmit();
      else el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", bubbles: true }));
      return { ok: true };
    }
    case "point":
      point(find(args.ref), text(args.note));
      return { ok: true };
    case "clear":
      removePoint();
      return { ok: true };
    default:
      throw new Error("Unknown browser step: " + op);
  }
}
