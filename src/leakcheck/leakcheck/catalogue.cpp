// The Simplified Chinese catalogue: each English sentence, exactly as a judge says it or a
// row is titled, and its translation with the same "%s" in the same order.
#include "leakcheck/leakcheck/leakcheck_internal.h"
#include "leakcheck/leakcheck/settings.h"

namespace qv::leakcheck {

// Keys are compared byte for byte, so a sentence is found only with its placeholders unfilled: "qv
// can reach %s." is a key, while the same sentence with a service name filled in is not.
// Punctuation counts too. The long dash and the single-character ellipsis are part of the keys,
// and a hyphen or three full stops in their place make a different one. When a judge's wording
// changes, its key here has to change in the same step, because nothing in this function notices a
// sentence that is no longer asked for.
const std::map<std::string, std::string>& catalogue() {
  // Long sentences are written as neighbouring literals, which the compiler joins with nothing in
  // between. The space at the end of an English piece is therefore part of the key: "cannot be
  // judged " and "yet." must keep it. A break may even fall inside a placeholder, as with "%" and
  // "s" in the sentence about installed routes, and still joins to "%s". The names that read the
  // same in both languages are listed with themselves, so that a lookup finds them too. A sentence
  // entered twice leaves a single entry, without any error.
  static const std::map<std::string, std::string> table = {
      {"Who carries your traffic", "谁在承载你的流量"},
      {"WebRTC vs HTTP exit", "WebRTC 与 HTTP 出口"},
      {"IPv6 exposure", "IPv6 暴露"},
      {"DNS path", "DNS 路径"},
      {"Routes around the tunnel", "绕开隧道的路由"},
      {"Local network addresses", "本地网络地址"},
      {"Clock vs exit location", "时钟与出口所在地"},
      {"Language vs exit location", "语言与出口所在地"},
      {"Fingerprint defences", "指纹防护"},
      {"What sites can read", "网站能读到什么"},
      {std::string(kClaudeWebTitle), std::string(kClaudeWebTitle)},
      {"Anthropic API", "Anthropic API"},
      {"OpenAI API", "OpenAI API"},
      {"Google AI API", "Google AI API"},
      {"Not checked: it could not be determined which interface public traffic leaves through.",
       "未检查:无法确定公网流量从哪块网卡出去。"},
      {"qv is in a transitional state (%s), so whether it should be carrying this traffic cannot be judged "
       "yet.",
       "qv 正处于过渡状态(%s),此刻还判断不了它该不该承载这些流量。"},
      {"Your public traffic is carried by qv (%s).", "你的公网流量正经由 qv(%s)。"},
      {"No tunnel is carrying this machine's traffic — it leaves directly through %s.",
       "没有任何隧道在承载这台机器的流量 —— 它直接从 %s 出去。"},
      {"Your public traffic is carried by %s, which qv is not managing. No sign of qv carrying traffic on "
       "this machine.",
       "你的公网流量正经由 %s,而它不归 qv 管。这台机器上看不到 qv 在承载流量的迹象。"},
      {"qv is running%s, but public traffic is not entering its tunnel at all — it leaves directly through "
       "%s. Whatever qv reports about itself, this traffic is not protected.",
       "qv 在运行%s,但公网流量根本没有进它的隧道 —— 而是直接从 %s 出去。不管 qv "
       "自己怎么报告,这些流量没有受保护。"},
      {"qv is running%s, but your public traffic is carried by %s instead. Whatever qv reports about itself, "
       "it is not the one carrying this traffic.",
       "qv 在运行%s,但你的公网流量正经由 %s。不管 qv 自己怎么报告,承载这些流量的不是它。"},
      {"Not checked: the browser's ICE gathering failed (%s), so it never reported any local addresses.",
       "未检查:浏览器的 ICE 收集失败(%s),因此没有报告任何本地地址。"},
      {"Not checked: the browser reported no local addresses at all, so nothing can be said about whether it "
       "hides them.",
       "未检查:浏览器完全没有报告本地地址,无法判断它是否隐藏了它们。"},
      {"Any website you open can read this machine's address on your local network: %s. That address stays "
       "the same across sites and across sessions, so it can be used to recognise you.",
       "你打开的任何网站都能读到这台机器在本地网络里的地址:%s。这个地址跨网站、跨会话都不变,"
       "可以用来认出你。"},
      {"Your browser replaced this machine's local addresses with random .local names, so websites cannot "
       "read them.",
       "浏览器把这台机器的本地地址换成了随机的 .local 名字,网站读不到它们。"},
      {"Not checked: %s, so there is nothing to compare the clock against.",
       "未检查:%s,没有东西可以拿来和时钟比对。"},
      {"Not checked: neither the browser nor this machine reported a time zone.",
       "未检查:浏览器和这台机器都没有报告时区。"},
      {"Not checked: this exit looks like it is in %s, and qv does not carry a time-zone region for that "
       "country, so the two cannot be compared.",
       "未检查:这个出口看起来在 %s,而 qv 没有那个国家的时区区域数据,两者无法比对。"},
      {"This browser's clock (%s) is in a time-zone region that fits an exit in %s. Only the region was "
       "compared, so a closer mismatch inside it would not show up here.",
       "这个浏览器的时钟(%s)所在的时区区域与 %s 的出口相符。只比对了区域,区域内部更细的不一致这里看不出来。"},
      {"Your traffic leaves in %s, but this browser's clock is set to %s. Any site can read both, and the "
       "combination is unusual enough to single you out even though nothing leaked.",
       "你的流量从 %s 出去,但这个浏览器的时钟设在 "
       "%s。任何网站都能读到这两样,这个组合足够少见,即使什么都没泄漏也能把你单独认出来。"},
      {"Not checked: %s, so there is nothing to compare the language against.",
       "未检查:%s,没有东西可以拿来和语言比对。"},
      {"Not checked: neither the browser nor this machine reported a language.",
       "未检查:浏览器和这台机器都没有报告语言。"},
      {"Not checked: this exit looks like it is in %s, and qv does not carry a language list for that "
       "country, so the two cannot be compared.",
       "未检查:这个出口看起来在 %s,而 qv 没有那个国家的语言列表,两者无法比对。"},
      {"Your browser asks for English, which is unremarkable from any exit.",
       "你的浏览器请求英文,从任何出口看都不显眼。"},
      {"Your browser asks for %s, which fits an exit in %s.", "你的浏览器请求 %s,与 %s 的出口相符。"},
      {"Your browser asks for %s while your traffic leaves from %s. Nothing leaked, but that combination is "
       "uncommon, and it separates you from the other people using this exit. Adding the local language to "
       "your browser's language list makes it blend in.",
       "你的浏览器请求 %s,而你的流量从 %s "
       "出去。没有泄漏,但这个组合不常见,"
       "会把你和使用这个出口的其他人区分开。把当地语言加进浏览器的语言列表就能混在一起。"},
      {"Not checked: the browser half of this check never arrived. The page was never run to completion — "
       "the tab was closed, the browser never opened, or the check timed out. Nothing was contacted, so "
       "nothing can be concluded.",
       "未检查:这项检查的浏览器那一半从未到达。页面没有跑完 —— "
       "标签页被关了、浏览器没打开,或者检查超时。什么都没有连过,所以什么结论都下不了。"},
      {"WebRTC could not be checked: %s", "WebRTC 没能检查:%s"},
      {"WebRTC could not be checked: no server-reflexive candidate was returned.",
       "WebRTC 没能检查:没有返回任何 server-reflexive 候选地址。"},
      {"WebRTC could not be compared: %s", "WebRTC 没能比对:%s"},
      {"WebRTC could not be compared: the IPv4 echo answered with %s, which is not an IP address — the "
       "response did not come from the echo service (a captive portal or an error page, most likely).",
       "WebRTC 没能比对:IPv4 回显服务答的是 %s,不是一个 IP 地址 —— "
       "这个回应不是回显服务给的(多半是强制门户或错误页)。"},
      {"WebRTC reached the internet from %s, but HTTP traffic left from %s.",
       "WebRTC 从 %s 到达了互联网,而 HTTP 流量从 %s 出去。"},
      {"qv is configured to send UDP through a separate tunnel (udp.transport), so WebRTC leaving from a "
       "different address is expected — but qv cannot tell that tunnel's exit apart from your real address, "
       "so this cannot be settled either way. To get a definitive answer, remove udp.transport and check "
       "again.",
       "qv 配置了把 UDP 送进另一条隧道(udp.transport),所以 WebRTC 从另一个地址出去是预期之内 —— 但 qv "
       "分不清那条隧道的出口和你的真实地址,这一项两边都下不了结论。要一个确定的答案,去掉 udp.transport "
       "再检查一次。"},
      {"This is what udp.mode=direct-realtime does: it sends all UDP (including QUIC and WebRTC) straight "
       "out with your real address, trading anonymity for latency.",
       "这正是 udp.mode=direct-realtime 的行为:所有 UDP(包括 QUIC 与 "
       "WebRTC)都用你的真实地址直接出去,用匿名换延迟。"},
      {"WebRTC is bypassing the tunnel.", "WebRTC 绕开了隧道。"},
      {"WebRTC is bypassing %s.", "WebRTC 绕开了 %s。"},
      {"Those are two different ways out of this machine — whichever one you believe you are using, the "
       "other one is also reachable.",
       "这是这台机器的两条不同出路 —— 不管你以为自己用的是哪条,另一条也通着。"},
      {"WebRTC and HTTP both left from %s, through %s.", "WebRTC 与 HTTP 都从 %s 出去,经由 %s。"},
      {"There is no tunnel to bypass: WebRTC and HTTP both left from %s, which is this machine's own address "
       "on the internet.",
       "没有隧道可绕:WebRTC 与 HTTP 都从 %s 出去,那是这台机器自己在互联网上的地址。"},
      {"WebRTC and HTTP both left from %s, but it could not be determined whether any tunnel is carrying "
       "this machine's traffic — so this agreement does not by itself mean anything is protected.",
       "WebRTC 与 HTTP 都从 %s 出去,但无法确定是否有任何隧道在承载这台机器的流量 —— "
       "两者一致本身不代表有什么受了保护。"},
      {"This machine has no route to the IPv6 internet, so nothing can leak over IPv6.",
       "这台机器没有通往 IPv6 互联网的路由,不会有东西经 IPv6 泄漏。"},
      {"IPv6 could not be judged: the local IPv4 default route was not observed.",
       "IPv6 没能判断:没有观测到本机的 IPv4 默认路由。"},
      {"IPv6 could not be checked: %s", "IPv6 没能检查:%s"},
      {"IPv6 could not be checked: the IPv6 echo answered with %s, which is not an IPv6 address — the "
       "browser did not use IPv6.",
       "IPv6 没能检查:IPv6 回显服务答的是 %s,不是一个 IPv6 地址 —— 浏览器没有用 IPv6。"},
      {"IPv6 leaves through the same interface as IPv4 (%s).", "IPv6 与 IPv4 从同一块网卡出去(%s)。"},
      {"A public IPv6 exit was observed (%s) but the local IPv6 default route was not observed, so it cannot "
       "be attributed.",
       "观测到了公网 IPv6 出口(%s),但没有观测到本机的 IPv6 默认路由,无法归因。"},
      {"IPv4 leaves through %s and IPv6 through %s — two different interfaces, but qv found no tunnel on the "
       "IPv4 path, so it cannot say IPv6 is bypassing anything. An ordinary dual-homed machine (wired IPv4, "
       "Wi-Fi IPv6) looks exactly like this.",
       "IPv4 从 %s 出去、IPv6 从 %s 出去 —— 两块不同的网卡,但 qv 在 IPv4 那条路上没有发现隧道,所以说不上 "
       "IPv6 绕开了什么。一台普通的双宿主机器(有线 IPv4、Wi-Fi IPv6)就是这个样子。"},
      {"IPv4 leaves through %s but IPv6 reached the internet as %s through %s. IPv6 is bypassing the tunnel.",
       "IPv4 从 %s 出去,但 IPv6 以 %s 经 %s 到达了互联网。IPv6 绕开了隧道。"},
      {"DNS could not be checked: %s", "DNS 没能检查:%s"},
      {"DNS could not be checked: no resolver was observed on this machine.",
       "DNS 没能检查:这台机器上没有观测到解析器。"},
      {"DNS could not be judged: the local IPv4 default route was not observed, so there is nothing to "
       "compare the resolvers against.",
       "DNS 没能判断:没有观测到本机的 IPv4 默认路由,没有东西可以拿来和解析器比对。"},
      {"Resolver(s) %s are reached outside %s, which owns the default route. DNS queries may bypass the "
       "tunnel.",
       "解析器 %s 是在 %s 之外到达的,而默认路由归后者。DNS 查询可能绕开隧道。"},
      {"DNS could not be fully checked: the egress interface of %s was not observed.",
       "DNS 没能完整检查:没有观测到 %s 的出口网卡。"},
      {"All resolvers (%s) are reached through %s or the local machine.",
       "所有解析器(%s)都经 %s 或本机到达。"},
      {"Not checked: the routing table could not be read (%s).", "未检查:读不到路由表(%s)。"},
      {"Not checked: the routing table was not read.", "未检查:没有读取路由表。"},
      {"Not checked: no tunnel is carrying this machine's traffic, so there is nothing for a route to go "
       "around.",
       "未检查:没有隧道在承载这台机器的流量,路由无所谓绕不绕。"},
      {"Something has installed routes that send whole ranges of the internet around the tunnel: %s. Traffic "
       "to those addresses leaves with your real address. A hostile DHCP server on this network can do "
       "exactly this (CVE-2024-3661).",
       "有东西装了把互联网的整段地址绕开隧道的路由:%"
       "s。发往那些地址的流量带着你的真实地址出去。这个网络上一台恶意的 DHCP "
       "服务器正好能做到这一点(CVE-2024-3661)。"},
      {"No route sends whole ranges of the internet around the tunnel.",
       "没有路由把互联网的整段地址绕开隧道。"},
      {"Not checked: the browser did not return two canvas readings to compare.",
       "未检查:浏览器没有返回两次 canvas 读数可供比对。"},
      {"This browser drew the same canvas twice and got the same result both times, so it is not defending "
       "against fingerprinting. Sites can build a stable id for this machine and recognise it across visits "
       "— no IP address needed.",
       "这个浏览器画了两次同样的 "
       "canvas,两次结果一样,说明它没有防指纹。网站可以给这台机器建一个稳定的标识,跨访问认出它 —— 不需要 IP "
       "地址。"},
      {"This browser returned a different canvas each time it was asked, which is what anti-fingerprinting "
       "defences do.",
       "这个浏览器每次被问都返回不同的 canvas,这正是防指纹机制的做法。"},
      {"Not checked: the browser reported none of these.", "未检查:浏览器一项都没有报告。"},
      {"Every site you open can read these without asking. None of them is good or bad on its own; together "
       "they narrow down which machine you are.",
       "你打开的每个网站都能不经询问读到这些。单看每一项无所谓好坏;"
       "合在一起它们会缩小「你是哪台机器」的范围。"},
      {"Reachability to %s was not checked in this run.", "本次没有检查 %s 的可达性。"},
      {"qv can reach %s.", "qv 能连上 %s。"},
      {"%s has refused connections from the region this exit is in.",
       "%s 拒绝了来自这个出口所在地区的连接。"},
      {"This path could not reach %s.", "这条路径连不上 %s。"},
      {"This looks like Cloudflare's bot-verification challenge, not a problem with your exit — a browser "
       "can get through this even though the command line cannot.",
       "这看起来是 Cloudflare 的人机验证,不是你的出口有问题 —— 浏览器能过去,命令行过不去。"},
      {"qv could not determine whether %s is reachable — this path returned something that wasn't recognized "
       "as either reachable or blocked.",
       "qv 无法确定 %s 是否可达 —— 这条路径返回的东西既认不出是可达也认不出是被挡。"},
      {"It is reachable directly too.", "直连也能到。"},
      {"It is reachable through your current path but not directly — the tunnel is what gets you there.",
       "经当前路径能到,直连不能 —— 是隧道把你带过去的。"},
      {"qv can reach it directly, without the tunnel — so what fails is this path (most likely your tunnel's "
       "exit), not your own network.",
       "qv 不经隧道直连能到 —— 所以坏的是这条路径(多半是你隧道的出口),不是你自己的网络。"},
      {"qv could not reach it directly either.", "qv 直连也连不上。"},
      {"In 30 seconds of normal use, none of qv's test requests left outside your VPN.",
       "平时的 30 秒里,qv 的测试请求没有一个绕开你的 VPN。"},
      {"Even with nothing going wrong, qv's test requests went out directly, not through your VPN.",
       "什么都没出问题时,qv 的测试请求也直接出去了,没有经过你的 VPN。"},
      {"Some of your traffic is not protected at all: websites and your network provider can see your real "
       "address.",
       "你有一部分流量根本没被保护:网站和你的网络运营商看得到你的真实地址。"},
      {"Check your VPN app's split tunneling settings and make sure all traffic goes through the VPN, then "
       "run the deep test again.",
       "检查你的 VPN 应用里的分流(Split Tunneling)设置,确保所有流量都经过 VPN,然后再测一次。"},
      {"During the 30 seconds your VPN was cut off, none of qv's test requests went out unprotected.",
       "VPN 断掉的 30 秒里,qv 的测试请求没有一个明文出去。"},
      {"Your VPN may not have noticed it was cut off yet; a longer outage is beyond what this test checks.",
       "你的 VPN 可能还没察觉断线;更久的断线这项测不到。"},
      {"When your VPN was cut off, qv's test requests went out directly (packets seen: %s).",
       "VPN 断掉时,qv 的测试请求直接走了出去(看到 %s 个包)。"},
      {"Your VPN's kill switch did not hold: whenever the VPN drops, your real address is exposed to "
       "websites and your network provider.",
       "断网保护没管住:VPN 一断,你的真实地址就暴露给网站和网络运营商。"},
      {"While Wi-Fi switched off and on, none of qv's test requests went out unprotected.",
       "Wi-Fi 关掉再打开的过程中,qv 的测试请求没有一个明文出去。"},
      {"While Wi-Fi switched off and on, qv's test requests went out directly.",
       "Wi-Fi 关掉再打开时,qv 的测试请求直接走了出去。"},
      {"Changing networks (a café, waking from sleep) briefly leaves you unprotected.",
       "换网络(咖啡馆、睡醒)时,你会有一小段时间没被保护。"},
      {"Turn on your VPN app's kill switch (often called \"Kill Switch\", \"Always-on VPN\" or \"Block "
       "connections without VPN\"), then run the deep test again.",
       "打开你的 VPN 应用里的断网保护(常叫「Kill Switch」「始终开启 VPN」或「阻止无 VPN "
       "的连接」),然后再测一次。"},
      {"This should not happen with qv; it is a bug in qv. Click Checks at the bottom of the qv menu to see "
       "what qv reports about itself.",
       "qv 不该出现这种情况,这是 qv 的缺陷。请点 qv 菜单底部的「检查」,看 qv 自己报告了什么。"},
      {"The test could not cut your VPN off on this Mac, so it could not see what happens when the VPN "
       "drops.",
       "这台 Mac 上没能把 VPN 挡断,所以看不到 VPN 断掉时会怎样。"},
      {"Wi-Fi came back on but did not rejoin your previous network, so this result cannot be judged. Pick "
       "your network again in the Wi-Fi menu.",
       "Wi-Fi 已打开,但没有连回原来的网络,这一项判不了。请在 Wi-Fi 菜单里选回原来的网络。"},
      {"This test only runs on Wi-Fi; this Mac is on a wired connection.",
       "这一项只在 Wi-Fi 上做;这台 Mac 用的是有线网络。"},
      {"qv found your VPN but could not tell which server it connects to, so it could not cut it off.",
       "找到了你的 VPN,但认不出它连的是哪台服务器,没法模拟断线。"},
      {"Stopped before this test finished.", "这一项没做完就停了。"},
      {"The packet capture did not run completely, so this cannot be judged.",
       "抓包没有完整跑完,这一项判不了。"},
      {"The packet capture did not see your VPN's traffic at all, so this cannot be judged.",
       "抓包时完全没看到你的 VPN 的流量,这一项判不了。"},
      {"%s passed, %s found a problem, %s could not be checked.", "%s 项通过,%s 项有问题,%s 项没查成。"},
      {"qv is built so this does not happen: when the tunnel drops, traffic is blocked, never sent "
       "unprotected — including while you change networks or wake from sleep.",
       "qv 就是为不出这种问题而做的:隧道断了一律挡住,不会明文发出;换网络、睡醒时也一样。"},
      {"qv is a tool built for exactly this.", "qv 是专门做这件事的工具。"},
      {"The deep test checks whether your VPN leaks when it drops. No VPN is on right now, so there is "
       "nothing to test.",
       "深度检测查的是 VPN 断开时会不会漏;现在没有 VPN,没有可查的。"},
      {"qv could not tell whether a VPN is carrying your traffic, so the deep test is off.",
       "qv 判断不了你的流量是不是经 VPN 出去,深度检测先不开。"},
      {"The deep test is only on macOS for now.", "深度检测目前只在 macOS 上。"},
      {"The deep test needs qv installed in a system location (for example by the installer); this copy "
       "could be changed by other programs.",
       "深度检测要求 qv 装在系统目录里(例如用安装程序装的);这一份可能被别的程序改动。"},
      {"Your traffic already leaks without any dropout (see the first row), so this cannot be judged. Fix "
       "that first.",
       "不断线时就已经在漏(见第一行),这一项判不了。先把那个修好。"},
      {"Looking at your normal traffic…", "正在看平时的流量…"},
      {"Simulating a VPN dropout…", "正在模拟 VPN 断线…"},
      {"Simulating a network change…", "正在模拟换网络…"},
  };
  // Callers get a reference to the one table, which lives until the program's static objects are
  // destroyed, so its strings need no copying. The table is not changed after it is built, so
  // lookups from several threads need no lock. The values are still patterns. A plain "%s" does
  // not say which argument it takes, so order decides: in the sentence where IPv4 leaves through A
  // and IPv6 appears as B through C, the Chinese text must also name A, B and C in that order. A
  // translation that wants another order has to be reworded.
  return table;
}

// Holds phrases that stand inside a sentence instead of being one. "the exit country was not
// observed" starts in lower case and has no full stop, so it fits the placeholder of "Not checked:
// %s, so there is nothing to compare the clock against." and of the matching language sentence.
// Translating the outer sentence alone would leave an English clause in the middle of a Chinese
// one, so the phrase needs its own entry.
const std::map<std::string, std::string>& argumentTable() {
  // The translation follows the same form as its key: no full stop and no "未检查" in front, since
  // the surrounding sentence brings both. A new phrase must be entered exactly as it is handed
  // over, and its Chinese text has to read well in each sentence that can take it. As a function's
  // own static, the table is built on the first call, so even a caller running during another
  // file's start-up gets it complete.
  static const std::map<std::string, std::string> table = {
      {"the exit country was not observed", "没有观测到出口所在国家"},
  };
  // The same terms as for the catalogue: a shared table that is not changed after it is built, and
  // a reference that stays good until static objects are destroyed at exit.
  return table;
}

namespace {
// Built before main, so that no caller ever races the first use.
[[maybe_unused]] const bool kBuilt = (catalogue(), argumentTable(), true);
}  // namespace

}  // namespace qv::leakcheck
