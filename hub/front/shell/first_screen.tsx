// The first screen: the chat screen while the engine is waking. index.html
// carries the same markup pre-rendered (a test keeps the two equal), so the
// first frame is drawn before any script of the page has run.
export function FirstScreen() {
  return (
    <div className="hub-frame">
      <aside className="hub-sidebar">
        <div className="hub-brand" data-drag-region="">
          <span className="hub-mark grain" aria-hidden="true"></span>
          <span className="hub-name display">Tessivar Hub</span>
        </div>
        <div className="hub-engine">
          <span className="hub-engine-dot pulse" aria-hidden="true"></span>
          <strong>Waking the Engine</strong>
        </div>
      </aside>
      <main className="hub-chat">
        <header className="hub-titlebar" data-drag-region=""></header>
        <section className="hub-chat-body">
          <div className="hub-horizon chat-horizon" aria-hidden="true"></div>
        </section>
      </main>
    </div>
  );
}
