// Regenerates url_table.inc: the expected parse of each case as Node's
// built-in URL gives it, except where `worked` gives it instead (see there).
// Run: node packages/engine-core/tests/data/gen_url_table.mjs
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// [input, base] pairs; base null means "parse as absolute".
const cases = [
  // scheme and host normalisation
  ['HTTP://EXAMPLE.COM', null],
  ['https://Example.COM./a', null],
  ['  http://example.com/ \t', null],
  ['http://exa\tmple.com/pa\nth', null],
  ['hTtPs://a.b.c:443/', null],
  ['http://example.com:80/', null],
  ['http://example.com:0080/', null],
  ['https://example.com:80/', null],
  ['ws://example.com:80/chat', null],
  ['wss://example.com:443/chat', null],
  ['wss://example.com:444/chat', null],
  ['ftp://example.com:21/file', null],
  ['http://example.com:65535/', null],
  ['http://example.com:65536/', null],
  ['http://example.com:/', null],
  ['http://example.com:8a/', null],
  ['http://example.com:-1/', null],
  ['http:example.com/a', null],
  ['http:/example.com/a', null],
  ['http:\\\\example.com\\a\\b', null],
  ['http:////example.com///a', null],
  // userinfo
  ['http://user:pass@example.com/', null],
  ['http://user@example.com/', null],
  ['http://:pass@example.com/', null],
  ['http://@example.com/', null],
  ['http://user:@example.com/', null],
  ['http://us er:pa:ss@example.com/', null],
  ['http://a@b@example.com/', null],
  ['http://user@/', null],
  ['http://user:pass@:80/', null],
  ['http://u%C3%A9@example.com/', null],
  ['http://ü:ß@example.com/', null],
  // IDNA
  ['http://bücher.example/', null],
  ['http://BÜCHER.example/', null],
  ['http://faß.de/', null],
  ['http://ＥＸＡＭＰＬＥ.com/', null],
  ['http://example。com/', null],
  ['http://xn--bcher-kva.example/', null],
  ['http://xn--a.example/', null],
  ['http://日本語.jp/', null],
  ['http://ex%61mple.com/', null],
  ['http://ex%ample.com/', null],
  ['http://a<b.com/', null],
  ['http://a b.com/', null],
  ['http://a^b.com/', null],
  ['http://a|b.com/', null],
  ['http://%00.com/', null],
  ['http://a_b.example/', null],
  ['http://☃.net/', null],
  ['http://a_b.bücher/', null],
  ['http://ab--c.bücher/', null],
  ['http://bücher-.de/', null],
  ['http://-x.bücher/', null],
  ['http://ⓐ.com/', null],
  ['http://Ⅻ.example/', null],
  ['http://ß.de/', null],
  ['http://a\u200db.de/', null],
  ['http://٢.example/', null],
  ['http://xn--bcher-kva.example.bücher/', null],
  ['http://' + 'a'.repeat(70) + '.bücher/', null],
  ['http://x.😀/', null],
  ['http://xn--n3h.net/', null],
  ['http://a..b/', null],
  ['http://./', null],
  ['http:///', null],
  ['http://', null],
  ['https://?x', null],
  // IPv4 forms
  ['http://2130706433/', null],
  ['http://0x7f.1/', null],
  ['http://0177.0.0.1/', null],
  ['http://127.1/', null],
  ['http://127.0.1/', null],
  ['http://0x7F000001/', null],
  ['http://127.0.0.1./', null],
  ['http://1.2.3.4.5/', null],
  ['http://256.0.0.1/', null],
  ['http://1.2.3.256/', null],
  ['http://1.2.65536/', null],
  ['http://4294967295/', null],
  ['http://4294967296/', null],
  ['http://0x100000000/', null],
  ['http://09.0.0.1/', null],
  ['http://foo.09/', null],
  ['http://foo.0x/', null],
  ['http://foo.1.2/', null],
  ['http://1.2.3.08/', null],
  ['http://0x/', null],
  ['http://127.0.0.1.example/', null],
  ['http://127.example/', null],
  // IPv6
  ['http://[::1]/', null],
  ['http://[0:0:0:0:0:0:0:1]:8080/', null],
  ['http://[2001:DB8:0:0:1:0:0:1]/', null],
  ['http://[2001:db8::0:1:0:0:1]/', null],
  ['http://[1:0:0:2:0:0:0:3]/', null],
  ['http://[::ffff:192.168.1.1]/', null],
  ['http://[::127.0.0.1]/', null],
  ['http://[0::]/', null],
  ['http://[1:2:3:4:5:6:7:8]/', null],
  ['http://[1:2:3:4:5:6:7:8:9]/', null],
  ['http://[1::2::3]/', null],
  ['http://[::1/', null],
  ['http://[:1]/', null],
  ['http://[1:2:3:4:5:6:1.2.3.4]/', null],
  ['http://[::1.2.3]/', null],
  ['http://[::01.2.3.4]/', null],
  ['http://[::1.2.3.256]/', null],
  ['http://[fe80::1%25eth0]/', null],
  ['http://[::1]x/', null],
  // path
  ['http://example.com/a/./b/../c', null],
  ['http://example.com/a/b/../../..', null],
  ['http://example.com/a/%2e/b/%2E%2e/c', null],
  ['http://example.com/a/..', null],
  ['http://example.com/a/.', null],
  ['http://example.com/a b/"c"/<d>/{e}/`f`/^g|h', null],
  ['http://example.com/a^b?c^d#e^f', null],
  ['foo://h/a^b', null],
  ['x^y', 'http://example.com/a/'],
  ['http://example.com/ä/€', null],
  ['http://example.com/%zz/%41', null],
  ['http://example.com\\a\\..\\b', null],
  ['http://example.com', null],
  // query and fragment
  ['http://example.com/?a=b c&"d"<e>\'f\'', null],
  ['ws://example.com/?q=\'x\'', null],
  ['http://example.com/?ä#ü', null],
  ['http://example.com/#a b"c"<d>`e`#f', null],
  ['http://example.com?', null],
  ['http://example.com#', null],
  ['http://example.com/path?a#b?c', null],
  // file
  ['file:///etc/passwd', null],
  ['file://localhost/etc', null],
  ['file://LOCALHOST/etc', null],
  ['file://host/share/a', null],
  ['file:/etc/hosts', null],
  ['file:c:/windows', null],
  ['file:///C|/x/../../y', null],
  ['file://c:/x', null],
  ['FILE:..', null],
  ['file:///a^b', null],
  // non-special schemes
  ['mailto:user@example.com', null],
  ['data:text/plain,a b', null],
  ['data:text/plain,a ?x', null],
  ['a:b ?c', null],
  ['a:b  ?c', null],
  ['a:b #f', null],
  ['a:b ? #f', null],
  ['sc:a b ?q#f', null],
  ['a:b^c', null],
  ['javascript:alert(1)', null],
  ['foo://Host.Example:99/p/../q', null],
  ['foo://a b/', null],
  ['foo:/a/../..//b', null],
  ['foo://[::1]:5/', null],
  ['sc://%/', null],
  ['about:blank', null],
  // failures without a scheme
  ['', null],
  ['example.com', null],
  ['/path', null],
  ['//example.com/x', null],
  ['1http://x/', null],
  // relative resolution
  ['/b/c', 'http://example.com/a/x?q#f'],
  ['c', 'http://example.com/a/b'],
  ['../c', 'http://example.com/a/b/d'],
  ['../../../../c', 'http://example.com/a/b'],
  ['?z', 'http://example.com/a/b?q#f'],
  ['#z', 'http://example.com/a/b?q#f'],
  ['', 'http://example.com/a/b?q#f'],
  ['//other.example/p', 'https://example.com/a'],
  ['\\\\other.example\\p', 'https://example.com/a'],
  ['https:rel', 'https://example.com/a/b'],
  ['http:rel', 'https://example.com/a/b'],
  ['https://user@host2/', 'https://example.com/a'],
  ['./x:y', 'http://example.com/a/'],
  ['  /trim  ', 'http://example.com/a'],
  ['#frag', 'mailto:x@y'],
  ['rel', 'mailto:x@y'],
  ['b', 'foo://h/a'],
  ['/x', 'file:///C:/a/b'],
  ['..', 'file:///C:/'],
  ['d', 'file:///a/b/c'],
  ['http://[::1', 'http://example.com/'],
];

// Node's URL predates two changes of the URL Standard: `^` is in the path
// percent-encode set, and in an opaque path a space that stands right before
// "?" or "#" is appended as "%20". The cases they touch carry their expected
// fields here, worked from the standard's text:
// [href, hostname, port, pathname, search, hash] by "input" or "input base".
const worked = new Map([
  ['http://example.com/a b/"c"/<d>/{e}/`f`/^g|h',
   ['http://example.com/a%20b/%22c%22/%3Cd%3E/%7Be%7D/%60f%60/%5Eg|h', 'example.com', '',
    '/a%20b/%22c%22/%3Cd%3E/%7Be%7D/%60f%60/%5Eg|h', '', '']],
  ['http://example.com/a^b?c^d#e^f', ['http://example.com/a%5Eb?c^d#e^f', 'example.com', '', '/a%5Eb', '?c^d', '#e^f']],
  ['foo://h/a^b', ['foo://h/a%5Eb', 'h', '', '/a%5Eb', '', '']],
  ['x^y http://example.com/a/', ['http://example.com/a/x%5Ey', 'example.com', '', '/a/x%5Ey', '', '']],
  ['file:///a^b', ['file:///a%5Eb', '', '', '/a%5Eb', '', '']],
  ['data:text/plain,a ?x', ['data:text/plain,a%20?x', '', '', 'text/plain,a%20', '?x', '']],
  ['a:b ?c', ['a:b%20?c', '', '', 'b%20', '?c', '']],
  ['a:b  ?c', ['a:b %20?c', '', '', 'b %20', '?c', '']],
  ['a:b #f', ['a:b%20#f', '', '', 'b%20', '', '#f']],
  ['a:b ? #f', ['a:b%20?%20#f', '', '', 'b%20', '?%20', '#f']],
  ['sc:a b ?q#f', ['sc:a b%20?q#f', '', '', 'a b%20', '?q', '#f']],
]);
for (const key of worked.keys()) {
  if (!cases.some(([input, base]) => (base === null ? input : input + ' ' + base) === key))
    throw new Error('worked case without a row: ' + key);
}

function esc(s) {
  if (s === null) return 'nullptr';
  let out = '"';
  for (const byte of Buffer.from(s, 'utf8')) {
    const ch = String.fromCharCode(byte);
    if (byte < 0x20 || byte >= 0x7f || ch === '"' || ch === '\\' || ch === '?') {
      out += '\\' + byte.toString(8).padStart(3, '0');
    } else {
      out += ch;
    }
  }
  return out + '"';
}

const lines = [
  '// Generated by gen_url_table.mjs from Node ' + process.version + "'s URL and its worked rows; do not edit.",
  '// {input, base, ok, href, hostname, port, pathname, search, hash}',
];
for (const [input, base] of cases) {
  const fields = worked.get(base === null ? input : input + ' ' + base);
  if (fields) {
    lines.push(`{${esc(input)}, ${esc(base)}, true, ${fields.map(esc).join(', ')}},`);
    continue;
  }
  let u = null;
  try {
    u = base === null ? new URL(input) : new URL(input, base);
  } catch {
    u = null;
  }
  if (!u) {
    lines.push(`{${esc(input)}, ${esc(base)}, false, "", "", "", "", "", ""},`);
    continue;
  }
  const f = [u.href, u.hostname, u.port, u.pathname, u.search, u.hash].map(esc).join(', ');
  lines.push(`{${esc(input)}, ${esc(base)}, true, ${f}},`);
}
const target = fileURLToPath(new URL('./url_table.inc', import.meta.url));
writeFileSync(target, lines.join('\n') + '\n');
console.log(`wrote ${cases.length} cases to ${target}`);
