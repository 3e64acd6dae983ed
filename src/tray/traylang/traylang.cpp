/*
 * Picks the display language from an environment variable or, failing that, a language number from
 * the platform layer, and turns English texts into that language through a fixed in-memory map.
 * The choice is made once and kept in a function-local static, while the map is constant, so the
 * two pieces of shared state do not change after they are built. A text passes through lookup
 * first and argument formatting second, and an unmatched text simply carries on in English. That
 * makes the English wording itself the key: callers and the map have to agree on it exactly.
 */
#include "tray/traylang/traylang.h"

#include <cstdlib>
#include <mutex>

#include "platform/display/display.h"

namespace qv::traylang {

namespace {

// Keys match byte for byte, including the single-character ellipsis, middle dots, long dashes,
// curly quotes and trailing spaces, so rewording an English text at its call site without changing
// it here makes it appear in English. Adjacent literals join into one string, so where a long key
// is split has no effect, but a space lost at a split does. Each translation must keep the verbs
// of its key in the same order and of the same kind, because one argument list serves both. A
// repeated key raises no error; only one of its entries survives.
const std::map<std::string, std::string> kTable = {
    // menu titles
    {"Open qv Panel", "打开 qv 面板"},
    {"Connect", "连接"},
    {"Disconnect", "断开"},
    {"Set Up from Clipboard…", "从剪贴板设置…"},
    {"Reconnect", "重新连接"},
    {"Routing Rules…", "分流规则…"},
    {"Servers…", "服务器…"},
    {"Traffic by App…", "按应用查看流量…"},
    {"Check for Problems", "检查问题"},
    {"Devices…", "设备…"},
    {"Show qv at Sign-In", "登录时显示 qv"},
    {"Switch Servers Automatically", "自动换服务器"},
    {"Update to the Latest Version", "更新到最新版"},
    {"Open Status", "打开状态"},
    {"View Logs", "查看日志"},
    {"Close Tray (Leaves Protection On)", "关闭托盘（不关闭保护）"},
    // menu tooltips
    {"Turn on qv protection and split traffic by your rules", "开启 qv 保护，按你的规则分流"},
    {"Turn off qv protection", "关闭 qv 保护"},
    {"Configure qv from the server link on the clipboard", "用剪贴板里的服务器链接配置 qv"},
    {"Rebuild the connection, keeping protection on", "重建连接，保护保持开启"},
    {"Checked means the qv tray icon starts when you sign in to Windows",
     "勾选后，登录 Windows 时自动显示 qv 托盘图标"},
    {"Download and install the latest qv", "下载并安装最新版 qv"},
    {"See qv's current status", "查看 qv 当前状态"},
    {"Open the service log in Notepad", "用记事本打开服务日志"},
    {"Does not turn off protection that is running", "不会关闭正在运行的保护"},
    {"When your server stops working from this network, switch to another one in your list (changes your "
     "public IP)",
     "当前服务器在这个网络下不可用时，换到列表中的另一台（公网 IP 会变）"},
    {"Choose which sites go direct and which go through the tunnel", "选择哪些网站直连、哪些走隧道"},
    {"Switch, test and edit your servers", "切换、测试和编辑你的服务器"},
    {"See which apps are using the network", "查看哪些应用在使用网络"},
    {"Open the checks window and run a check now", "打开检查窗口并立即检查"},
    {"Your devices and the people you share qv with", "你的设备和与你共享 qv 的人"},
    {"Show the qv card panel next to the taskbar (left-clicking the icon does the same)",
     "在任务栏旁显示 qv 卡片面板（左键单击图标也可以）"},
    // confirmations
    {"qv will take over all traffic on this machine and split it by your rules. Continue?",
     "qv 将接管本机的全部流量并按你的规则分流。继续吗？"},
    {"Turn off qv protection. Continue?", "将关闭 qv 保护。继续吗？"},
    {"Configure qv from the link on the clipboard?", "用剪贴板里的链接配置 qv 吗？"},
    {"Rebuild the connection and keep protection on. Continue?", "将重建连接，保护保持开启。继续吗？"},
    {"Download and install the latest version of qv? Protection stays on: qv switches to the new version "
     "behind "
     "its kill switch (a second or two without internet, never in the clear).",
     "下载并安装最新版 qv 吗？保护保持开启：qv 在断网保护之后切换到新版本（会断网一两秒，绝不会裸连）。"},
    {"Switching servers changes your public IP address. Banks, payment services, streaming sites and AI "
     "accounts "
     "(ChatGPT, Claude and others) may notice: they can ask you to sign in or verify again, and some may "
     "flag the "
     "account.",
     "换服务器会改变你的公网 IP 地址。银行、支付服务、流媒体网站和 AI 账号（ChatGPT、Claude "
     "等）可能会察觉：它们可能要求你重新登录或验证，有的可能会标记账号。"},
    {"qv switches only when your current server stops working from this network for more than a minute "
     "(never when "
     "your own network is down), never switches back on its own, and tells you each time. Turn it on?",
     "只有当前服务器在这个网络下持续一分钟以上不可用时 qv "
     "才会切换（你自己的网络断了时不会），不会自行切回，每次切换都会告诉你。要开启吗？"},
    // state tooltips
    {"qv is not set up — copy a server link, then set it up from the menu",
     "qv 未配置——复制服务器链接后从菜单设置"},
    {"qv is off", "qv 已关闭"},
    {"qv is protecting · %dms · %s", "qv 保护中 · 延迟 %dms · %s"},
    {"qv is protecting · update available · %dms · %s", "qv 保护中 · 有新版可用 · 延迟 %dms · %s"},
    {"qv needs attention · open Status to check", "qv 需注意 · 请打开状态检查"},
    {"qv status cannot be confirmed · open Status or turn off protection",
     "qv 状态无法确认 · 可打开状态或断开保护"},
    // tunnel-down texts
    {"your server", "你的服务器"},
    {"qv: %s does not accept this device (%s may have removed it)",
     "qv：%s 不接受这台设备（可能已被 %s 移除）"},
    {"qv: its core is not answering; restarting it", "qv：核心没有响应，正在重启"},
    {"qv: this network is not getting out (not the server, not qv)",
     "qv：这个网络连不出去（不是服务器的问题，也不是 qv 的问题）"},
    {"qv: the name of %s does not resolve", "qv：%s 的域名解析不了"},
    {"qv: %s does not answer from this network (not qv)", "qv：从这个网络连不上 %s（不是 qv 的问题）"},
    {"qv: none of your servers answer from this network", "qv：从这个网络连不上你的任何一台服务器"},
    {"qv: %s answers, but the tunnel cannot be set up", "qv：%s 有响应，但隧道建不起来"},
    // the status message and the boxes
    {"qv needs attention. The protection service is running, but the configuration or tunnel needs checking. "
     "Check "
     "the logs, or turn off qv protection.",
     "qv 需注意。保护服务在运行，但配置或隧道需要检查。请查看日志，或断开 qv 保护。"},
    {"qv Status", "qv 状态"},
    {"qv's protection status cannot be confirmed right now. Check the logs, or turn off qv protection.",
     "现在无法确认 qv 的保护状态。请查看日志，或断开 qv 保护。"},
    {"Could not confirm the sign-in setting. Try again in a moment.", "无法确认登录设置。请稍后再试。"},
    {"Could not change the sign-in setting. Try again in a moment.", "无法更改登录设置。请稍后再试。"},
    {"Could not open the log. Check that Notepad and the qv installation are available.",
     "打不开日志。请确认记事本和 qv 的安装可用。"},
    {"Could not read this setting from qv. Check that protection is set up, then try again.",
     "无法从 qv 读取这项设置。请确认保护已配置，然后再试。"},
    {"Add a second server first: with one server there is nothing to switch to.",
     "请先添加第二台服务器：只有一台服务器时无处可换。"},
    {"Could not change this setting. Try again in a moment.", "无法更改这项设置。请稍后再试。"},
    {"Another operation is in progress. Wait for it to finish and try again.",
     "另一个操作正在进行。请等它完成后再试。"},
    {"Could not read the clipboard. Try again in a moment.", "无法读取剪贴板。请稍后再试。"},
    {"Copy a server link that qv supports first, then click here.",
     "请先复制 qv 支持的服务器链接，再点这里。"},
    {"This operation was cancelled.", "操作已取消。"},
    {"Configuration saved. The tray icon was not added to your sign-in items; check “Show qv at Sign-In” in "
     "this "
     "menu to add it.",
     "配置已保存。托盘图标没有加入登录启动项；可在本菜单勾选“登录时显示 qv”加入。"},
    {"The operation did not complete (exit code %d). ", "操作没有完成（退出码 %d）。"},
    {"Could not complete this operation. ", "无法完成这个操作。"},
    {"Check that the qv installation is available, and open Status to see the current protection state.",
     "请确认 qv 的安装可用，并打开状态查看当前的保护状态。"},
    {"Run the following command in an administrator command prompt to see the exact error:\n\n\"%s\" %s",
     "在管理员命令提示符中运行下面的命令查看具体错误：\n\n\"%s\" %s"},
    {"\n\nReplace <server link> with the full link you copied.",
     "\n\n把 <server link> 换成你复制的完整链接。"},
    // check boxes
    {" · cannot be confirmed", " · 无法确认"},
    {"The sign-in setting cannot be confirmed.", "无法确认登录设置。"},
    {"This setting cannot be read from qv right now.", "现在无法从 qv 读取这项设置。"},
    // logs
    {"(could not read this log: %s)", "(读不到这份日志:%s)"},
    // windows
    {"Routing Rules", "分流规则"},
    {"Servers", "服务器"},
    {"Traffic by App", "按应用查看流量"},
    {"Diagnostics", "诊断"},
    {"Devices", "设备"},
    {"This window needs the Microsoft Edge WebView2 Runtime, which is not installed on this PC. Install the "
     "WebView2 "
     "Runtime from Microsoft, then try again. The tray keeps working without it.",
     "这个窗口需要 Microsoft Edge WebView2 运行时，这台电脑没有安装。请从微软安装 WebView2 "
     "运行时后再试。没有它托盘也能照常使用。"},
    {"Could not open this window. Try again in a moment; the tray keeps working.",
     "打不开这个窗口。请稍后再试；托盘照常工作。"},
};

}  // namespace

// Splits the 16-bit number into its low 10 bits, the primary language, and its high 6 bits, the
// sublanguage. For 0x0804 that gives 4 and 2, so Chinese; 0x1004 gives 4 and 4, also Chinese.
// 0x0404 gives 4 and 1, and 0x0409 gives 9 and 1, so both end in English.
std::string PreferredTrayLangFor(uint16_t ui) {
  unsigned primary = ui & 0x3FF;
  unsigned sub = ui >> 10;
  // The primary language alone is not enough: Chinese with another sublanguage, such as 1 or 3,
  // falls through to English, since the table holds Simplified text only.
  if (primary == 4 && (sub == 2 || sub == 4)) return kChinese;
  return kEnglish;
}

// Reads the environment afresh on each call, unlike CurrentTrayLang, which keeps its first result.
std::string ResolveTrayLang() {
  const char* v = std::getenv("QV_TRAY_LANGUAGE");
  // The null test must come first, because a string_view cannot be built from a null pointer.
  // Wrapping v also makes the comparison one of characters, not of addresses. Case counts and
  // nothing is trimmed, so "zh", "EN" or an empty value falls through to the system's choice. The
  // return copies v into a std::string, so the result does not depend on the environment's
  // storage.
  if (v && (std::string_view(v) == kEnglish || std::string_view(v) == kChinese)) return v;
  return PreferredTrayLangFor(platform::display::GetUserDefaultUILanguage());
}

const std::string& CurrentTrayLang() {
  // Initialization of a local static runs once even when several threads arrive together; the
  // others wait for it. The returned reference therefore stays valid and unchanged while the
  // program runs, and setting the variable after this point has no effect here.
  static const std::string lang = ResolveTrayLang();
  return lang;
}

// Looks up before formatting, because the keys contain the raw verbs: once "%d" had become a
// number, the text would match no key. With "zh-Hans", "qv is protecting · %dms · %s" and the
// arguments 42 and "home" first becomes the Chinese pattern, and only then are the values filled
// in. Any lang other than exactly "zh-Hans" leaves the text in English.
std::string LocalizeTray(std::string_view text, const std::vector<base::FmtArg>& args,
                         std::string_view lang) {
  // This copy is both the search key, since the map's find needs a std::string, and the result
  // when no translation is found.
  std::string out(text);
  if (lang == kChinese) {
    auto it = kTable.find(out);
    // Copies the translation, leaving the table's entry untouched. A miss is silent, so a missing
    // translation shows up only as English in the tray.
    if (it != kTable.end()) out = it->second;
  }
  // Without arguments a percent sign stays as written, and so would a verb whose argument the
  // caller forgot.
  if (args.empty()) return out;
  return base::FormatArgs(out, args);
}

// Gives other files read access to the table, which is otherwise private to this one. It hands out
// a reference to the same map that LocalizeTray searches, not a copy.
const std::map<std::string, std::string>& ChineseTable() {
  return kTable;
}

}  // namespace qv::traylang
