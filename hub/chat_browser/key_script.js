// The browser shortcuts inside a tab, handed back to the chat screen. The
// nonce lives only in this closure: the page's own scripts cannot make the
// hub see a shortcut, and only a press the user made counts.
(() => {
  const nonce = "__NONCE__";
  const actionOf = (event) => {
    const key = String(event.key).toLowerCase();
    if (key === "t") return event.shiftKey ? "reopen-tab" : "new-tab";
    if (key === "w") return event.shiftKey ? null : "close-tab";
    if (key === "l") return "address";
    if (key === "tab") return event.shiftKey ? "prev-tab" : "next-tab";
    return null;
  };
  window.addEventListener("keydown", (event) => {
    if (!event.isTrusted || event.altKey || !(event.ctrlKey || event.metaKey)) return;
    const action = actionOf(event);
    if (!action) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    window.location.href = "tessivar-key://" + action + "/" + nonce;
  }, true);
})();
