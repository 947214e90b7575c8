// The setup's texts: one table keyed by name, English and Turkish side by
// side. A word in braces is filled in by `fill`. Lists are point lists.
import type { VoiceLanguage } from "./voice_lines";

type Row = { en: string; tr: string };
type ListRow = { en: readonly string[]; tr: readonly string[] };

export const setupTexts = {
  close: { en: "Close", tr: "Kapat" },
  start: { en: "Let's start", tr: "Başlayalım" },
  helloTitle: { en: "Let's set up your AI.", tr: "Yapay zekanı kuralım." },
  helloText: { en: "A few minutes, a few clicks. Tovin checks every step.", tr: "Birkaç dakika, birkaç tık. Tovin her adımı kontrol eder." },
  chooseTitle: { en: "Where should your AI run?", tr: "Yapay zekan nerede çalışsın?" },
  local: { en: "On this computer", tr: "Bu bilgisayarda" },
  localText: { en: "Free, no limits, works offline. A one-time download.", tr: "Ücretsiz, sınırsız, internetsiz çalışır. Tek seferlik bir indirme." },
  api: { en: "My own API key", tr: "Kendi API anahtarım" },
  apiText: { en: "Use an OpenAI-compatible endpoint you already pay for.", tr: "Zaten ödediğin OpenAI uyumlu bir uç noktayı kullan." },
  cloud: { en: "Tessivar Models", tr: "Tessivar Models" },
  cloudText: { en: "Cloud models with your plan's included usage. Needs an account.", tr: "Planına dahil kullanımla bulut modelleri. Hesap gerekir." },
  unsure: { en: "Not sure", tr: "Emin değilim" },
  unsureText: { en: "Tovin looks at this computer and picks for you.", tr: "Tovin bu bilgisayara bakar ve senin için seçer." },
  fits: { en: "Fits this computer", tr: "Bu bilgisayara uygun" },
  looking: { en: "Looking at this computer…", tr: "Bu bilgisayara bakıyorum…" },
  planTitle: { en: "Your model", tr: "Modelin" },
  planBasis: { en: "Picked for {basis}", tr: "{basis} için seçildi" },
  download: { en: "Download", tr: "İndir" },
  minutes: { en: "About {minutes} min on a typical connection", tr: "Tipik bir bağlantıyla yaklaşık {minutes} dk" },
  folder: { en: "Saved in {dataDir}", tr: "Kayıt yeri: {dataDir}" },
  free: { en: "{free} free", tr: "{free} boş" },
  change: { en: "Change", tr: "Değiştir" },
  another: { en: "Pick another model", tr: "Başka bir model seç" },
  already: { en: "You already have {model}. All set.", tr: "{model} zaten kurulu. Her şey hazır." },
  continue: { en: "Continue", tr: "Devam" },
  back: { en: "Back", tr: "Geri" },
  progressTitle: { en: "Setting things up", tr: "Her şeyi hazırlıyorum" },
  stepEngine: { en: "Engine ready", tr: "Engine hazır" },
  stepRuntime: { en: "Model runtime installed", tr: "Model çalışma ortamı kuruldu" },
  stepDownload: { en: "Model downloaded", tr: "Model indirildi" },
  stepLoad: { en: "Model loaded and tested", tr: "Model yüklendi ve test edildi" },
  left: { en: "about {n} min left", tr: "yaklaşık {n} dk kaldı" },
  leftSoon: { en: "less than a minute left", tr: "bir dakikadan az kaldı" },
  retry: { en: "Try again", tr: "Tekrar dene" },
  waitTitle: { en: "While you wait", tr: "Beklerken" },
  usageTitle: { en: "Help make Tessivar better?", tr: "Tessivar'ı geliştirmemize yardım eder misin?" },
  usageText: {
    en: "Anonymous usage events, such as which apps you open. Never your prompts, files or what you make. Off unless you turn it on.",
    tr: "Hangi uygulamaları açtığın gibi anonim kullanım olayları. Asla istemlerin, dosyaların ya da ürettiklerin değil. Sen açmadıkça kapalı.",
  },
  usageYes: { en: "Share usage data", tr: "Kullanım verisini paylaş" },
  usageNo: { en: "No thanks", tr: "Hayır, teşekkürler" },
  videos: { en: "Short films", tr: "Kısa filmler" },
  apps: { en: "The apps", tr: "Uygulamalar" },
  apiTitle: { en: "Your own API", tr: "Kendi API'n" },
  apiUrl: { en: "Base URL", tr: "Adres (Base URL)" },
  apiKey: { en: "API key", tr: "API anahtarı" },
  apiModel: { en: "Model", tr: "Model" },
  apiLoad: { en: "Load models", tr: "Modelleri yükle" },
  apiTest: { en: "Save and test", tr: "Kaydet ve test et" },
  useLocal: { en: "Use this computer instead", tr: "Bunun yerine bu bilgisayarı kullan" },
  cloudTitle: { en: "Tessivar Models", tr: "Tessivar Models" },
  doneTitle: { en: "You're ready.", tr: "Hazırsın." },
  doneText: { en: "Your AI answered:", tr: "Yapay zekan şöyle cevap verdi:" },
  startChat: { en: "Start chatting", tr: "Sohbete başla" },
  tour: { en: "Take the Hub tour", tr: "Hub turuna çık" },
  ask: { en: "Ask Tovin", tr: "Tovin'e sor" },
  askPlaceholder: { en: "Ask about setting up", tr: "Kurulumla ilgili sor" },
  askSignIn: { en: "Sign in to ask anything else.", tr: "Başka bir şey sormak için giriş yap." },
  mute: { en: "Mute Tovin", tr: "Tovin'i sessize al" },
  unmute: { en: "Unmute Tovin", tr: "Tovin'in sesini aç" },
  errorRuntime: { en: "The model runtime could not be installed.", tr: "Model çalışma ortamı kurulamadı." },
  errorDownload: { en: "The download stopped.", tr: "İndirme durdu." },
  errorTest: { en: "The model did not answer.", tr: "Model cevap vermedi." },
  signInTitle: { en: "One account for every app", tr: "Her uygulama için tek hesap" },
  signInWaiting: { en: "Finish signing in in your browser. Tovin continues here.", tr: "Girişi tarayıcında tamamla. Tovin burada devam eder." },
  signInAgain: { en: "Open the browser again", tr: "Tarayıcıyı yeniden aç" },
  signIn: { en: "Sign in", tr: "Giriş yap" },
  localIntroTitle: { en: "Your AI, on this computer", tr: "Yapay zekan, bu bilgisayarda" },
  needs: { en: "What it needs", tr: "Neye ihtiyacı var" },
  needsGpu: { en: "Your graphics card: {gpu}. Good for local models.", tr: "Ekran kartın: {gpu}. Yerel modeller için iyi." },
  needsNoGpu: { en: "No graphics card found. A small model still works, a bit slower.", tr: "Ekran kartı bulunamadı. Küçük bir model yine çalışır, biraz daha yavaş." },
  needsDownload: { en: "A one-time download of a few gigabytes.", tr: "Birkaç gigabaytlık tek seferlik bir indirme." },
  apiIntroTitle: { en: "Use your own API key", tr: "Kendi API anahtarını kullan" },
  apiWhyTitle: { en: "Why a quick review?", tr: "Neden kısa bir inceleme?" },
  apiWhy: {
    en: "Tessivar agents can write files, run commands and use tools. With your own endpoint they can run on any model, including ones without safety filters, so we look at each address once before it is used.",
    tr: "Tessivar ajanları dosya yazabilir, komut çalıştırabilir ve araç kullanabilir. Kendi uç noktanla, güvenlik filtresi olmayanlar dahil her modelde çalışabilirler; bu yüzden her adrese kullanılmadan önce bir kez bakıyoruz.",
  },
  apiHowTitle: { en: "How it works", tr: "Nasıl işliyor" },
  apiMeanwhile: { en: "Until then, a model on this computer works today, free.", tr: "O zamana kadar bu bilgisayardaki bir model bugün, ücretsiz çalışır." },
  apiRequest: { en: "Request access", tr: "Erişim iste" },
  apiSignInFirst: { en: "Sign in to request", tr: "İstemek için giriş yap" },
  apiConnect: { en: "Connect my key", tr: "Anahtarımı bağla" },
  apiApproved: { en: "Your account can already use your own endpoints.", tr: "Hesabın kendi uç noktalarını zaten kullanabilir." },
  apiPending: {
    en: "Your request from {date} is being reviewed. We email you when it is decided.",
    tr: "{date} tarihli başvurun inceleniyor. Karar verilince e-posta atıyoruz.",
  },
  useLocalNow: { en: "Use this computer for now", tr: "Şimdilik bu bilgisayarı kullan" },
  apiSentTitle: { en: "Request sent", tr: "Başvuru gönderildi" },
  apiSentText: {
    en: "We email {email} when it is reviewed. Settings > Models shows the status, and you can run setup again any time.",
    tr: "İncelendiğinde {email} adresine e-posta atıyoruz. Durumu Settings > Models gösterir; kurulumu istediğin zaman yeniden çalıştırabilirsin.",
  },
  finishNow: { en: "Finish for now", tr: "Şimdilik bitir" },
  cloudNeedsAccount: { en: "Needs a Tessivar account.", tr: "Tessivar hesabı gerekir." },
  cloudPickCta: { en: "Pick a model", tr: "Bir model seç" },
  cloudUnavailable: {
    en: "Tessivar Models are not available right now. A model on this computer works today, free.",
    tr: "Tessivar Models şu anda kullanılamıyor. Bu bilgisayardaki bir model bugün, ücretsiz çalışır.",
  },
  cloudPickTitle: { en: "Pick a model", tr: "Bir model seç" },
  cloudUse: { en: "Use", tr: "Kullan" },
  cloudLater: { en: "You can change it any time in the chat's model menu.", tr: "Bunu sohbetin model menüsünden istediğin zaman değiştirebilirsin." },
  closeTitle: { en: "Close (Esc)", tr: "Kapat (Esc)" },
  testQuestion: { en: "Say hi to me in one short, friendly sentence.", tr: "Bana kısa ve samimi tek bir cümleyle merhaba de." },
} satisfies Record<string, Row>;

export const setupLists = {
  signInPoints: {
    en: [
      "Sign-in opens in your browser, so your password manager and passkeys work.",
      "Your plan and credits work in every Tessivar app on this computer.",
      "You sign in once; every app here uses the same account.",
    ],
    tr: [
      "Giriş tarayıcında açılır; parola yöneticin ve geçiş anahtarların çalışır.",
      "Planın ve kredilerin bu bilgisayardaki her Tessivar uygulamasında geçerli.",
      "Bir kez giriş yaparsın; buradaki her uygulama aynı hesabı kullanır.",
    ],
  },
  localPoints: {
    en: [
      "Free, with no limit on how much you use it.",
      "Works offline once the model is downloaded.",
      "With a local model, your chats are processed on this computer.",
      "You can switch models, or add your own API or Tessivar Models later in Settings > Models.",
    ],
    tr: [
      "Ücretsiz; ne kadar kullandığına sınır yok.",
      "Model indikten sonra internetsiz çalışır.",
      "Yerel bir modelle sohbetlerin bu bilgisayarda işlenir.",
      "Modeli değiştirebilir, sonra Settings > Models'dan kendi API'ni ya da Tessivar Models'ı ekleyebilirsin.",
    ],
  },
  apiPoints: {
    en: [
      "Connect OpenAI, OpenRouter, Anthropic, Amazon Bedrock or your company's own https gateway.",
      "You pay your provider directly for these requests.",
      "Your key stays on this computer.",
    ],
    tr: [
      "OpenAI, OpenRouter, Anthropic, Amazon Bedrock ya da şirketinin kendi https geçidini bağla.",
      "Bu istekler için ödemeyi doğrudan sağlayıcına yaparsın.",
      "Anahtarın bu bilgisayarda kalır.",
    ],
  },
  apiHow: {
    en: [
      "Sign in and send a short request: the address and what you will build. About two minutes.",
      "We review it and email you.",
      "Come back and connect your key. Tovin tests it for you.",
    ],
    tr: [
      "Giriş yap ve kısa bir başvuru gönder: adres ve ne yapacağın. Yaklaşık iki dakika.",
      "İnceleriz ve sana e-posta atarız.",
      "Geri gel ve anahtarını bağla. Tovin senin için test eder.",
    ],
  },
  cloudPoints: {
    en: [
      "Large models in the cloud, so even a light laptop can use them.",
      "Free accounts get 150 credits once to try them.",
      "Paid plans include usage that renews every three hours and every week. After that, credits.",
      "Requests are processed by Amazon Bedrock in the US.",
    ],
    tr: [
      "Buluttaki büyük modeller; hafif bir dizüstü bile kullanabilir.",
      "Ücretsiz hesaplar denemek için bir kez 150 kredi alır.",
      "Ücretli planlar her üç saatte ve her hafta yenilenen kullanım içerir. Sonrası kredilerle.",
      "İstekler ABD'de Amazon Bedrock tarafından işlenir.",
    ],
  },
} satisfies Record<string, ListRow>;

export type TextKey = keyof typeof setupTexts;
export type ListKey = keyof typeof setupLists;

// A text of the table with its braces filled.
export function fill(text: string, values: Record<string, string | number> = {}): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in values ? String(values[name]) : whole));
}

export function textsFor(language: VoiceLanguage) {
  return {
    t: (key: TextKey, values?: Record<string, string | number>) => fill(setupTexts[key][language], values),
    list: (key: ListKey) => setupLists[key][language],
  };
}

// "less than a minute left" up to one minute, else "about {n} min left".
export function leftText(language: VoiceLanguage, minutes: number): string {
  return minutes <= 1 ? setupTexts.leftSoon[language] : fill(setupTexts.left[language], { n: minutes });
}
