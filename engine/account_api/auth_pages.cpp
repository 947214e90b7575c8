/*
 * Assembles a complete HTML document in one string, with its styles inline, so the browser needs
 * no second request to draw the card.
 */
#include "account_api/auth_pages.hpp"

#include "base/markup.hpp"

namespace tessivar::account_api {

std::string escape_html(std::string_view text) { return markup::escape(text, markup::Quotes::Keep); }

std::string auth_result_page(std::string_view title, std::string_view text, bool ok) {
  // Both accents are literals of this function, which is why one can go into the style block
  // unescaped. A caller's text must not be placed there, since escape_html covers element content
  // and not CSS.
  std::string_view accent = ok ? "#3ee6a8" : "#ff6b81";
  std::string page;
  page +=
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n<title>Tessivar</title>\n"
      "<style>\n"
      "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#0b0c10;color:#f6f1e8;"
      "font-family:system-ui,sans-serif}\n"
      ".card{background:";
  page += accent;
  page +=
      ";color:#101116;border-radius:32px;padding:48px 44px;max-width:440px;margin:16px}\n"
      ".dots{display:flex;gap:6px;margin-bottom:28px}\n"
      ".dots span{width:14px;height:14px;border-radius:50%;background:#101116;opacity:.85}\n"
      "h1{font-size:40px;line-height:.95;letter-spacing:-.04em;font-weight:800;margin:0 0 14px}\n"
      "p{font-size:16px;line-height:1.55;opacity:.8;margin:0}\n"
      "</style>\n</head>\n<body>\n<div class=\"card\">\n"
      "<div class=\"dots\"><span></span><span></span><span></span><span></span></div>\n<h1>";
  // Title and text are escaped at this point, so callers pass plain text; a string escaped
  // beforehand would show its entities to the reader.
  page += escape_html(title);
  page += "</h1>\n<p>";
  page += escape_html(text);
  page += "</p>\n</div>\n</body>\n</html>\n";
  return page;
}

}  // namespace tessivar::account_api
