// The phone form of a share: its plain link as text, or drawn as a QR code in the terminal.
#include <qrencode.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "server/srvshare/srvshare.h"

namespace qv::srvshare {

base::Result<QRCode> QREncode(const std::string& text) {
  QRcode* q = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L);
  if (!q) {
    if (errno == ERANGE) return base::New("the text is too long for a QR code");
    return base::Errorf("%s", std::string(std::strerror(errno)));
  }
  QRCode c;
  c.Size = q->width;
  c.Dark.resize(static_cast<size_t>(q->width) * q->width);
  for (size_t i = 0; i < c.Dark.size(); i++) c.Dark[i] = q->data[i] & 1;
  QRcode_free(q);
  return c;
}

std::string QRHalfBlocks(int n, const std::function<bool(int, int)>& dark, bool invert) {
  if (n < 1 || !dark) return "";
  auto value = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= n || y >= n) return invert;
    return dark(x, y) != invert;
  };
  std::string out;
  for (int y = -4; y < n + 4; y += 2) {
    for (int x = -4; x <= n + 3; x++) {
      bool top = value(x, y), bottom = value(x, y + 1);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += "\n";
  }
  return out;
}

base::Result<std::string> RenderPhoneShare(const std::string& link, const std::string& udp, bool qr,
                                           bool invert, const QREncoder& enc) {
  if (base::TrimSpace(link).empty())
    return base::New("this server has no link to share yet (run qv server install first, or pass --host)");
  if (!qr) {
    std::string s = link + "\n";
    if (!udp.empty()) s += udp + "\n";
    return s +
           "⚠ The above is a bare link carrying a cleartext credential, and it is now in your shell history; "
           "think about everywhere it passes through before sending it to someone, or use --qr instead (the "
           "credential appears as an image, so it stays out of your history and your clipboard)\n";
  }
  auto code = enc(link);
  if (!code.ok()) return base::Errorf("generating the QR code: %w", code.error());
  const QRCode c = *code;
  std::string s = QRHalfBlocks(
      c.Size, [&](int x, int y) { return c.At(x, y); }, invert);
  s += "Scan this code with sing-box / Hiddify / v2rayN / NekoBox to import it.\n";
  if (!invert)
    s += "If it will not scan, your terminal is probably on a dark theme — add --qr-invert and try again.\n";
  if (!udp.empty())
    s +=
        "(this server also has a hysteria2 UDP fast-lane link, optional on a phone; use --format link to see "
        "it)\n";
  return s;
}

PhoneText PhoneShareFor(const PhoneFlags& f, const std::string& link, const std::string& udp) {
  std::string format(base::TrimSpace(f.Format));
  if (!f.QR && format.empty()) return {};
  if (!format.empty() && format != "link")
    return {
        "", true,
        base::New("--format only accepts link (the bare link a phone client can read); leave the flag off "
                  "if this is for a computer")};
  auto text = RenderPhoneShare(link, udp, f.QR, f.Invert, QREncode);
  if (!text.ok()) return {"", true, text.error()};
  return {*text, true, {}};
}

PhoneText ReplayShare(const PhoneFlags& f, const std::vector<ShareInfo>& shares) {
  std::string format(base::TrimSpace(f.Format));
  if (!f.QR && format.empty()) return {};
  if (!format.empty() && format != "link") return {"", true, base::New("--format only accepts link")};
  if (f.JSON)
    return {"", true,
            base::New("--json is the redacted output and contradicts --qr / --format link, which print the "
                      "credential; use one or the other")};
  std::string name(base::TrimSpace(f.Name));
  if (name.empty())
    return {
        "", true,
        base::New("which share? for example: qv user invite guest --qr (run qv user list first to see the "
                  "names)")};
  for (const auto& s : shares) {
    if (s.Name != name) continue;
    auto text = RenderPhoneShare(s.Config.Link, s.Config.UDPLink, f.QR, f.Invert, QREncode);
    if (!text.ok()) return {"", true, text.error()};
    return {*text, true, {}};
  }
  return {"", true, base::Errorf("there is no share named %q (qv user list lists the existing ones)", name)};
}

}  // namespace qv::srvshare
