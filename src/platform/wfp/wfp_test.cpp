/*
 * Checks the state codec, the text helpers and the engine's procedures against a real state file.
 * Each WfpTest case gets its own platform root, opens sessions through the fixture, adds objects
 * with AddBase, MakeFilter and Add, and then asks Eval or FilterCount what other sessions would
 * see. Cases about crashed or reused processes fork children and kill them, with a pipe telling
 * the parent when the child is ready. One case edits the stored state directly through EngineLock,
 * Load and Save, because the public calls cannot forge an owner's start time.
 */
#include "platform/wfp/wfp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/atomic_file.h"
#include "platform/paths/paths.h"
#include "platform/proc/proc.h"
#include "platform/wfp/codec.h"
#include "platform/wfp/store.h"

namespace qv::platform::wfp {
namespace {

namespace fs = std::filesystem;

const GUID kProv = Guid("11111111-2222-3333-4444-000000000001");
const GUID kSubA = Guid("11111111-2222-3333-4444-0000000000a0");
const GUID kSubB = Guid("11111111-2222-3333-4444-0000000000b0");
const GUID kV4 = FWPM_LAYER_ALE_AUTH_CONNECT_V4;

// The state file is written by other processes too: every record kind survives a round
// trip, and a file cut anywhere, carrying a trailing byte or claiming more records than its
// bytes hold is refused rather than read past its end.
TEST(StateCodec, RoundTripsAndRefusesDamagedFiles) {
  // The same GUIDs serve as keys in several maps, which is harmless because each record kind has
  // its own map. The filter's id 8 stays below nextFilterId 9, as in a state the engine wrote.
  store::State s;
  s.nextFilterId = 9;
  s.sessions[kSubA] = {kSubA, 4242, 77};
  s.providers[kProv] = {Provider{kProv, {u"qv", u"provider"}, 1, {1, 2}, u"qv"}, kSubA};
  s.sublayers[kSubB] = {SubLayer{kSubB, {u"sub", u""}, 0, kProv, {}, 0xffff}, GUID{}};
  Filter f;
  f.filterKey = kSubA;
  f.displayData = {u"permit", u"loopback"};
  f.providerKey = kProv;
  f.layerKey = kV4;
  f.subLayerKey = kSubB;
  f.weight = Value::Of(FWP_UINT8, 15);
  Value blob = Value::Of(FWP_BYTE_BLOB_TYPE);
  // The zero byte in the middle shows that a blob is stored by length and not cut at a NUL.
  blob.blob = {'a', 0, 'b'};
  Value v4 = Value::Of(FWP_V4_ADDR_MASK);
  v4.v4 = {0x7f000001, 0xff000000};
  Value v6 = Value::Of(FWP_V6_ADDR_MASK);
  v6.v6.prefixLength = 64;
  f.filterCondition = {{kProv, FWP_MATCH_EQUAL, blob}, {kSubB, FWP_MATCH_EQUAL, v4}, {kSubA, FWP_MATCH_EQUAL, v6},
                       {kProv, FWP_MATCH_EQUAL, Value::Of(FWP_UINT16, 443)}};
  f.filterId = 8;
  s.filters[f.filterKey] = {f, kSubA};

  const std::string bytes = store::Encode(s, 0x1234);
  store::State back;
  ASSERT_TRUE(store::Decode(bytes, &back));
  // State has no equality operator, so the decoded state is encoded again with the same write id
  // and the bytes are compared.
  EXPECT_EQ(store::Encode(back, 0x1234), bytes);
  EXPECT_EQ(store::HeaderWriteId(bytes), 0x1234u);
  EXPECT_EQ(back.filters.at(kSubA).filter.filterCondition, f.filterCondition);
  EXPECT_EQ(back.providers.at(kProv).provider.serviceName, u"qv");

  // Starts at 0, so an empty file is refused too, and stops one byte short of the whole, which is
  // valid.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    store::State part;
    EXPECT_FALSE(store::Decode(std::string_view(bytes).substr(0, cut), &part)) << "cut at " << cut;
  }
  store::State extra;
  EXPECT_FALSE(store::Decode(bytes + '\0', &extra));
  // A filter claiming four billion conditions in a few bytes.
  std::string huge = store::Encode(store::State{}, 1);
  // Replaces the last four bytes of an encoded empty state with a little-endian 1, adds 69 zero
  // bytes and ends with a count of 0xffffffff, with no data behind it.
  huge.resize(huge.size() - 4);
  huge += std::string("\x01\0\0\0", 4) + std::string(16 + 8 + 4 + 1 + 4 + 16 + 16 + 4, '\0') +
          std::string("\xff\xff\xff\xff", 4);
  store::State big;
  EXPECT_FALSE(store::Decode(huge, &big));
  // Five bytes cannot hold a 64-bit write id, so there is none to return.
  EXPECT_FALSE(store::HeaderWriteId("QVWFP"));
}

// Gives each case an empty engine under a temporary root and closes the sessions it leaves open,
// so no state passes from one case to the next.
class WfpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qv-wfp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QV_PLATFORM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // Sessions are closed while the root and its variable still stand, since closing may have to
    // change the state file. The loop calls the procedure directly because Close erases from
    // open_, which would invalidate the iteration.
    for (HANDLE h : open_) FwpmEngineClose0(h);
    unsetenv("QV_PLATFORM_ROOT");
    fs::remove_all(root_);
  }

  // Records the handle for TearDown. The default wait is INFINITE, which the engine bounds at 30
  // seconds, so a lock that is never released fails a case instead of hanging it.
  HANDLE Open(uint32_t flags = 0, uint32_t wait = INFINITE) {
    Session s;
    s.flags = flags;
    s.txnWaitTimeoutInMSec = wait;
    HANDLE h = 0;
    EXPECT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &s, &h), ERROR_SUCCESS);
    open_.push_back(h);
    return h;
  }
  void Close(HANDLE h) {
    EXPECT_EQ(FwpmEngineClose0(h), ERROR_SUCCESS);
    std::erase(open_, h);
  }

  // Accepts a provider that already exists, so a case can call this twice to put two sublayers
  // under one provider. An existing sublayer is still an error.
  static uint32_t AddBase(HANDLE h, const GUID& prov, const GUID& sub, uint16_t weight) {
    Provider p;
    p.providerKey = prov;
    p.displayData.name = u"test";
    uint32_t rc = FwpmProviderAdd0(h, &p, nullptr);
    if (rc && rc != FWP_E_ALREADY_EXISTS) return rc;
    SubLayer l;
    l.subLayerKey = sub;
    l.providerKey = prov;
    l.weight = weight;
    l.displayData.name = u"test sublayer";
    return FwpmSubLayerAdd0(h, &l, nullptr);
  }

  // With no conditions the filter matches every connection at its layer, which is how the cases
  // build a catch-all block. The weight is sent as a UINT8, valid from 0 to 15.
  static Filter MakeFilter(const GUID& sub, uint8_t weight, uint32_t action,
                           std::vector<FilterCondition> conds = {}, const GUID& layer = kV4) {
    Filter f;
    f.layerKey = layer;
    f.subLayerKey = sub;
    f.weight = Value::Uint8(weight);
    f.action = action;
    f.filterCondition = std::move(conds);
    f.displayData.name = u"f";
    return f;
  }

  // Sets the key on a copy, replacing any key already in f. The default zero key makes the engine
  // choose one, so the same filter can be added repeatedly.
  static uint32_t Add(HANDLE h, const Filter& f, const GUID& key = {}) {
    Filter c = f;
    c.filterKey = key;
    uint64_t id = 0;
    return FwpmFilterAdd0(h, &c, nullptr, &id);
  }

  // Dereferences the parsed address unchecked, so remote must be a valid literal. The defaults
  // describe a TCP connection to port 443 without an application.
  static Connection To(const char* remote, uint16_t port = 443, uint8_t proto = 6) {
    Connection c;
    c.remoteAddress = *Address::Parse(remote);
    c.remotePort = port;
    c.protocol = proto;
    return c;
  }

  // A failed evaluation is recorded as a test failure first; the default Verdict returned then
  // says permitted and only lets the case go on.
  static Verdict Eval(const Connection& c, const GUID& layer = kV4) {
    auto v = Evaluate(layer, c);
    EXPECT_TRUE(v.ok()) << v.error().Message();
    return v.ok() ? *v : Verdict{};
  }

  // Counts through Snapshot, so filters of an uncommitted transaction or of a dead owner are not
  // included.
  static size_t FilterCount() {
    auto v = Snapshot();
    EXPECT_TRUE(v.ok());
    return v.ok() ? v->filters.size() : 0;
  }

  // Runs fn in a forked child and returns its exit status. A case's thread is joined before
  // the case ends, so none runs at a fork and the child may call the engine.
  template <class F>
  static int InChild(F fn) {
    pid_t pid = fork();
    // Leaves by _exit so the child does not run the parent's exit handlers or the rest of the test
    // program. Expectations that fail in the child are lost with its memory, so fn must report
    // through its return value.
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and gives -1, which cannot be mistaken for a
    // code from fn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string root_;
  std::vector<HANDLE> open_;
};

TEST_F(WfpTest, ACrashedWritersTemporaryFileGoesWithTheNextChange) {
  HANDLE h = Open();
  ASSERT_EQ(AddBase(h, kProv, kSubA, 1), ERROR_SUCCESS);
  // Stands in for the temporary file of a writer that was killed before its rename.
  const std::string leftover = FacilityDir("wfp") + "/.engine.state.tmp-KILLED";
  ASSERT_FALSE(base::WriteFileAtomic(leftover, "half", 0644));
  // The provider already exists, so the sublayer is what this call adds; that one successful
  // change must sweep the leftover away.
  ASSERT_EQ(AddBase(h, kProv, kSubB, 2), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(leftover));
}

TEST_F(WfpTest, GuidTextAndGenerator) {
  GUID g = Guid("{6278a1c3-5b0e-4d2f-9a41-b80c2f7e0000}");
  EXPECT_EQ(GuidString(g), "{6278A1C3-5B0E-4D2F-9A41-B80C2F7E0000}");
  EXPECT_EQ(g.Data4[6], 0x00);
  // Data4 holds 9A 41 B8 0C 2F 7E 00 00, so index 5 is the last byte before the zeros.
  EXPECT_EQ(g.Data4[5], 0x7E);
  // One digit short, at 35 characters; the next text has the right length but a plus sign where
  // the last hyphen belongs.
  EXPECT_FALSE(ParseGuid("6278a1c3-5b0e-4d2f-9a41-b80c2f7e000"));
  EXPECT_FALSE(ParseGuid("{6278a1c3-5b0e-4d2f-9a41+b80c2f7e0000}"));
  GUID a, b;
  ASSERT_EQ(UuidCreate(&a), ERROR_SUCCESS);
  ASSERT_EQ(UuidCreate(&b), ERROR_SUCCESS);
  EXPECT_NE(a, b);
  EXPECT_EQ(ParseGuid(GuidString(a)), a);
}

TEST_F(WfpTest, TextAndErrors) {
  // The explicit length keeps the NUL and the b, which a plain literal conversion would drop.
  auto bad = UTF16FromString(std::string("a\0b", 3));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(IsCode(bad.error(), ERROR_INVALID_PARAMETER));
  auto u = UTF16FromString("qv 防护 \xF0\x9F\x98\x80");
  ASSERT_TRUE(u.ok());
  // Two letters, a space, two Chinese characters and another space make six units, and the pair
  // brings them to eight.
  EXPECT_EQ(u->size(), 8u);  // the emoji is a surrogate pair
  EXPECT_EQ(StringFromUTF16(*u), "qv 防护 \xF0\x9F\x98\x80");
  auto e = CodeError(FWP_E_FILTER_NOT_FOUND);
  EXPECT_EQ(e.Message(), "The filter does not exist.");
  EXPECT_EQ(ErrorCode(e), FWP_E_FILTER_NOT_FOUND);
  EXPECT_TRUE(CodeError(0).ok());
}

TEST_F(WfpTest, OpenRequiresElevationAndValidArguments) {
  HANDLE h = 0;
  EXPECT_EQ(FwpmEngineOpen0(u"remote", RPC_C_AUTHN_WINNT, nullptr, nullptr, &h), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(FwpmEngineClose0(987654), ERROR_INVALID_HANDLE);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  // Dropping root cannot be undone, so it happens in a child. Exit code 99 means setuid itself
  // failed, and 1 means the open gave something other than access denied.
  int rc = InChild([] {
    if (setuid(65534) != 0) return 99;
    HANDLE h = 0;
    return FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h) == ERROR_ACCESS_DENIED ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(WfpTest, ObjectErrors) {
  HANDLE h = Open();
  ASSERT_EQ(AddBase(h, kProv, kSubA, 0xFFFF), ERROR_SUCCESS);
  Provider p;
  p.providerKey = kProv;
  EXPECT_EQ(FwpmProviderAdd0(h, &p, nullptr), FWP_E_ALREADY_EXISTS);
  SubLayer l;
  l.subLayerKey = kSubA;
  EXPECT_EQ(FwpmSubLayerAdd0(h, &l, nullptr), FWP_E_ALREADY_EXISTS);
  l.subLayerKey = kSubB;
  l.providerKey = Guid("99999999-2222-3333-4444-000000000001");
  EXPECT_EQ(FwpmSubLayerAdd0(h, &l, nullptr), FWP_E_PROVIDER_NOT_FOUND);

  // The failed call above added nothing, so kSubB does not exist yet.
  EXPECT_EQ(Add(h, MakeFilter(kSubB, 1, FWP_ACTION_BLOCK)), FWP_E_SUBLAYER_NOT_FOUND);
  Filter f = MakeFilter(kSubA, 1, FWP_ACTION_BLOCK);
  f.layerKey = Guid("99999999-0000-0000-0000-000000000000");
  EXPECT_EQ(Add(h, f), FWP_E_LAYER_NOT_FOUND);
  f = MakeFilter(kSubA, 1, FWP_ACTION_BLOCK,
                 {{Guid("99999999-0000-0000-0000-000000000001"), 0, Value::Uint8(1)}});
  EXPECT_EQ(Add(h, f), FWP_E_CONDITION_NOT_FOUND);
  f = MakeFilter(kSubA, 1, FWP_ACTION_BLOCK, {{FWPM_CONDITION_IP_REMOTE_PORT, 0, Value::Uint8(53)}});
  EXPECT_EQ(Add(h, f), ERROR_INVALID_PARAMETER);  // a port is 16 bits
  // A UINT8 weight fills the top four bits of the effective weight, so 15 is the highest that
  // fits.
  EXPECT_EQ(Add(h, MakeFilter(kSubA, 16, FWP_ACTION_BLOCK)), ERROR_INVALID_PARAMETER);

  const GUID fk = Guid("11111111-2222-3333-4444-00000000f000");
  ASSERT_EQ(Add(h, MakeFilter(kSubA, 1, FWP_ACTION_BLOCK), fk), ERROR_SUCCESS);
  EXPECT_EQ(Add(h, MakeFilter(kSubA, 1, FWP_ACTION_BLOCK), fk), FWP_E_ALREADY_EXISTS);
  // The filter refers to the sublayer, and the sublayer to the provider, so both are in use.
  // Deletion works only in the order filter, sublayer, provider, as the lines below do it.
  EXPECT_EQ(FwpmSubLayerDeleteByKey0(h, &kSubA), FWP_E_IN_USE);
  EXPECT_EQ(FwpmProviderDeleteByKey0(h, &kProv), FWP_E_IN_USE);
  EXPECT_EQ(FwpmFilterDeleteByKey0(h, &fk), ERROR_SUCCESS);
  EXPECT_EQ(FwpmFilterDeleteByKey0(h, &fk), FWP_E_FILTER_NOT_FOUND);
  EXPECT_EQ(FwpmSubLayerDeleteByKey0(h, &kSubA), ERROR_SUCCESS);
  EXPECT_EQ(FwpmSubLayerDeleteByKey0(h, &kSubA), FWP_E_SUBLAYER_NOT_FOUND);
  EXPECT_EQ(FwpmProviderDeleteByKey0(h, &kProv), ERROR_SUCCESS);
  EXPECT_EQ(FwpmProviderDeleteByKey0(h, &kProv), FWP_E_PROVIDER_NOT_FOUND);

  // Keys the caller leaves zero are chosen by the engine, and ids are assigned.
  ASSERT_EQ(AddBase(h, kProv, kSubA, 0xFFFF), ERROR_SUCCESS);
  uint64_t id1 = 0, id2 = 0;
  Filter a = MakeFilter(kSubA, 1, FWP_ACTION_BLOCK);
  // The same filter goes in twice: with a zero key each add gets a new key, so the second is not a
  // duplicate.
  ASSERT_EQ(FwpmFilterAdd0(h, &a, nullptr, &id1), ERROR_SUCCESS);
  ASSERT_EQ(FwpmFilterAdd0(h, &a, nullptr, &id2), ERROR_SUCCESS);
  EXPECT_NE(id1, id2);
  EXPECT_EQ(FwpmFilterDeleteById0(h, id1), ERROR_SUCCESS);
  EXPECT_EQ(FilterCount(), 1u);
}

TEST_F(WfpTest, TransactionIsAllOrNothingAndOthersWait) {
  HANDLE a = Open();
  ASSERT_EQ(AddBase(a, kProv, kSubA, 0xFFFF), ERROR_SUCCESS);
  ASSERT_EQ(FwpmTransactionBegin0(a, 0), ERROR_SUCCESS);
  EXPECT_EQ(FwpmTransactionBegin0(a, 0), FWP_E_TXN_IN_PROGRESS);
  ASSERT_EQ(Add(a, MakeFilter(kSubA, 1, FWP_ACTION_BLOCK)), ERROR_SUCCESS);
  ASSERT_EQ(Add(a, MakeFilter(kSubA, 2, FWP_ACTION_BLOCK)), ERROR_SUCCESS);
  EXPECT_EQ(FilterCount(), 0u);  // not visible before the commit
  // The pending block would match this address, so a permit shows that evaluation reads only
  // committed state.
  EXPECT_TRUE(Eval(To("198.51.100.1")).permitted);

  // Another session's change waits for the transaction, within its own bound.
  HANDLE b = Open(0, 50);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Add(b, MakeFilter(kSubA, 3, FWP_ACTION_PERMIT)), FWP_E_TIMEOUT);
  // Five milliseconds below the bound of 50 leave room for timer rounding while still showing that
  // the call really waited.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
  EXPECT_EQ(FwpmTransactionBegin0(b, 0), FWP_E_TIMEOUT);

  ASSERT_EQ(FwpmTransactionAbort0(a), ERROR_SUCCESS);
  EXPECT_EQ(FwpmTransactionAbort0(a), FWP_E_NO_TXN_IN_PROGRESS);
  // Both adds returned success inside the transaction, yet the abort leaves neither.
  EXPECT_EQ(FilterCount(), 0u);

  // A waiter gets in as soon as the holder commits; both changes appear whole.
  ASSERT_EQ(FwpmTransactionBegin0(a, 0), ERROR_SUCCESS);
  ASSERT_EQ(Add(a, MakeFilter(kSubA, 1, FWP_ACTION_BLOCK)), ERROR_SUCCESS);
  HANDLE c = Open(0, INFINITE);
  // Holds a value that none of the procedures' named codes uses, so a waiter that has not returned
  // yet can be told from one that succeeded or failed.
  std::atomic<uint32_t> waiter_rc{0xFFFFFFFF};
  std::thread waiter([&] { waiter_rc = Add(c, MakeFilter(kSubA, 4, FWP_ACTION_PERMIT)); });
  // Gives the waiter time to reach the lock; had it not been blocked, its result would be stored
  // by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(waiter_rc.load(), 0xFFFFFFFFu);
  ASSERT_EQ(FwpmTransactionCommit0(a), ERROR_SUCCESS);
  waiter.join();
  EXPECT_EQ(waiter_rc.load(), ERROR_SUCCESS);
  // One filter comes from a and one from the waiter, which must have built on a's committed state
  // rather than an older one.
  EXPECT_EQ(FilterCount(), 2u);

  // Closing a session abandons its transaction.
  ASSERT_EQ(FwpmTransactionBegin0(a, 0), ERROR_SUCCESS);
  ASSERT_EQ(Add(a, MakeFilter(kSubA, 5, FWP_ACTION_BLOCK)), ERROR_SUCCESS);
  Close(a);
  EXPECT_EQ(FilterCount(), 2u);
  // Session b waits at most 50 milliseconds, so this succeeds only if closing a gave up the lock.
  EXPECT_EQ(Add(b, MakeFilter(kSubA, 6, FWP_ACTION_BLOCK)), ERROR_SUCCESS);
}

TEST_F(WfpTest, TransactionOfADeadProcessReleasesTheLock) {
  // The child writes one byte once its transaction is open, so the parent does not have to guess
  // with a sleep.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();  // no thread runs here (see InChild)
  if (pid == 0) {
    HANDLE h = 0;
    Session s;
    if (FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &s, &h) || FwpmTransactionBegin0(h, 0)) _exit(1);
    AddBase(h, kProv, kSubA, 1);
    (void)!write(fds[1], "x", 1);
    // Keeps the transaction open until the signal arrives.
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  HANDLE h = Open(0, 50);
  // Proves that the child really holds the lock, without which the success after the kill would
  // show nothing.
  EXPECT_EQ(FwpmTransactionBegin0(h, 0), FWP_E_TIMEOUT);
  // SIGKILL leaves the child no chance to clean up. The kernel closes its descriptors, and the
  // flock goes with the only description that held it.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_EQ(FwpmTransactionBegin0(h, 0), ERROR_SUCCESS);
  EXPECT_EQ(FwpmTransactionCommit0(h), ERROR_SUCCESS);
  auto v = Snapshot();
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->providers.empty());  // its uncommitted work is gone
  close(fds[0]);
  close(fds[1]);
}

TEST_F(WfpTest, OrdinaryObjectsOutliveTheirProcessDynamicOnesDoNot) {
  // A child adds a persistent-style floor and a dynamic permit, then exits.
  int rc = InChild([&] {
    HANDLE o = 0, d = 0;
    Session ds;
    ds.flags = FWPM_SESSION_FLAG_DYNAMIC;
    // Each step returns its own number, so a failed assertion on rc names the step that went
    // wrong.
    if (FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &o)) return 1;
    if (FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &ds, &d)) return 2;
    if (AddBase(o, kProv, kSubA, 0xFFFF)) return 3;
    if (Add(o, MakeFilter(kSubA, 0, FWP_ACTION_BLOCK))) return 4;
    if (Add(d, MakeFilter(kSubA, 15, FWP_ACTION_PERMIT))) return 5;
    // The dynamic permit at weight 15 outranks the block at 0 in the same sublayer while its owner
    // lives.
    if (!Eval(To("198.51.100.1")).permitted) return 6;
    FwpmEngineClose0(o);
    return 0;  // exits with the dynamic session still open
  });
  ASSERT_EQ(rc, 0);
  // Only the block of the ordinary session is left, though the child never closed its dynamic one.
  EXPECT_EQ(FilterCount(), 1u);
  EXPECT_FALSE(Eval(To("198.51.100.1")).permitted);

  // Closing a dynamic session removes its objects at once.
  HANDLE d = Open(FWPM_SESSION_FLAG_DYNAMIC);
  ASSERT_EQ(AddBase(d, Guid("22222222-0000-0000-0000-000000000001"), kSubB, 1), ERROR_SUCCESS);
  // The permit goes into the sublayer of the ordinary session, so its removal must come from its
  // own owner and not from a vanished sublayer.
  ASSERT_EQ(Add(d, MakeFilter(kSubA, 15, FWP_ACTION_PERMIT)), ERROR_SUCCESS);
  EXPECT_TRUE(Eval(To("198.51.100.1")).permitted);
  Close(d);
  EXPECT_FALSE(Eval(To("198.51.100.1")).permitted);
  auto v = Snapshot();
  ASSERT_TRUE(v.ok());
  // The dynamic session's provider and kSubB are gone; what the first child added through its
  // ordinary session remains.
  EXPECT_EQ(v->providers.size(), 1u);
  EXPECT_EQ(v->sublayers.size(), 1u);

  // A dynamic permit held by a sibling process disappears when it is killed.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();  // no thread runs here (see InChild)
  if (pid == 0) {
    HANDLE h = 0;
    Session s;
    s.flags = FWPM_SESSION_FLAG_DYNAMIC;
    if (FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &s, &h)) _exit(1);
    if (Add(h, MakeFilter(kSubA, 15, FWP_ACTION_PERMIT))) _exit(2);
    (void)!write(fds[1], "x", 1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_TRUE(Eval(To("198.51.100.1")).permitted);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // Nobody has changed the state since the kill, so the permit is still in the file and is ignored
  // because its owner is dead.
  EXPECT_FALSE(Eval(To("198.51.100.1")).permitted);
  EXPECT_EQ(FilterCount(), 1u);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(WfpTest, ReusedPidDoesNotKeepDynamicObjects) {
  HANDLE h = Open();
  ASSERT_EQ(AddBase(h, kProv, kSubA, 0xFFFF), ERROR_SUCCESS);
  ASSERT_EQ(Add(h, MakeFilter(kSubA, 0, FWP_ACTION_BLOCK)), ERROR_SUCCESS);
  // A permit whose recorded owner has the pid of a live process but another start time:
  // the process that added it is gone, and this one merely has its number.
  pid_t sleeper = fork();
  if (sleeper == 0) {
    pause();
    _exit(0);
  }
  // The true start time is needed first, so that the forged record below differs from a valid one
  // in that field alone.
  auto live = QueryProcess(sleeper);
  ASSERT_TRUE(live.ok());
  {
    // Save requires the engine lock. The block ends before the evaluation and the later Add, which
    // would otherwise wait for this lock.
    store::EngineLock lock;
    ASSERT_EQ(lock.Acquire(1000), ERROR_SUCCESS);
    auto cur = store::Load();
    ASSERT_TRUE(cur.ok());
    // Load returns a shared, constant snapshot that the cache also holds, so the change is made on
    // a copy.
    store::State st = **cur;
    const GUID owner = Guid("33333333-0000-0000-0000-000000000001");
    st.sessions[owner] = store::SessionRec{owner, sleeper, live->StartTime};
    Filter f = MakeFilter(kSubA, 15, FWP_ACTION_PERMIT);
    f.filterKey = Guid("33333333-0000-0000-0000-0000000000f1");
    // Writing the state directly skips the engine's own derivation, so the UINT8 weight 15 is
    // placed in the top four bits by hand, giving 0xF000000000000000.
    f.effectiveWeight = uint64_t(15) << 60;
    f.filterId = 1000;
    f.subLayerKey = kSubA;
    st.filters[f.filterKey] = store::FilterRec{f, owner};
    ASSERT_TRUE(store::Save(st).ok());
  }
  EXPECT_TRUE(Eval(To("198.51.100.1")).permitted);  // owner alive: the permit counts
  {
    store::EngineLock lock;
    ASSERT_EQ(lock.Acquire(1000), ERROR_SUCCESS);
    store::State st = **store::Load();
    // The forged session is the only one recorded, since the open session h is not dynamic. One
    // step in the start time is enough to make the live pid a different process.
    st.sessions.begin()->second.startTime += 1;
    ASSERT_TRUE(store::Save(st).ok());
  }
  EXPECT_FALSE(Eval(To("198.51.100.1")).permitted);
  // Snapshot leaves out the dead owner's permit, so only the block is counted, although both are
  // still stored.
  EXPECT_EQ(FilterCount(), 1u);
  // The next change removes the dead owner's objects from the state for good.
  ASSERT_EQ(Add(h, MakeFilter(kSubA, 1, FWP_ACTION_BLOCK)), ERROR_SUCCESS);
  EXPECT_TRUE((*store::Load())->sessions.empty());
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
}

TEST_F(WfpTest, EvaluationArbitration) {
  HANDLE h = Open();
  ASSERT_EQ(AddBase(h, kProv, kSubA, 0xFFFF), ERROR_SUCCESS);
  // The sublayer weight 0x1000 is below A's 0xFFFF. That order decides which filter is reported
  // when both sublayers permit, but it cannot save a connection that either one blocks.
  ASSERT_EQ(AddBase(h, kProv, kSubB, 0x1000), ERROR_SUCCESS);
  auto v4mask = [](const char* a, uint32_t mask) {
    return FilterCondition{FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL,
                           Value::V4Mask(Address::Parse(a)->v4, mask)};
  };
  auto port = [](uint16_t p) {
    return FilterCondition{FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, Value::Uint16(p)};
  };
  auto proto = [](uint8_t p) {
    return FilterCondition{FWPM_CONDITION_IP_PROTOCOL, FWP_MATCH_EQUAL, Value::Uint8(p)};
  };
  // Sublayer A: block everything at 0, permit 10.0.0.0/8 at 10, block 10.1.0.0/16 port 53 over UDP or TCP
  // at 12.
  ASSERT_EQ(Add(h, MakeFilter(kSubA, 0, FWP_ACTION_BLOCK)), ERROR_SUCCESS);
  ASSERT_EQ(Add(h, MakeFilter(kSubA, 10, FWP_ACTION_PERMIT, {v4mask("10.0.0.0", 0xFF000000)})),
            ERROR_SUCCESS);
  ASSERT_EQ(Add(h, MakeFilter(kSubA, 12, FWP_ACTION_BLOCK,
                              {v4mask("10.1.0.0", 0xFFFF0000), port(53), proto(17), proto(6)})),
            ERROR_SUCCESS);
  // Sublayer B: permits only 10.9.9.9 and blocks the rest of 10.9.0.0/16.
  ASSERT_EQ(Add(h, MakeFilter(kSubB, 5, FWP_ACTION_BLOCK, {v4mask("10.9.0.0", 0xFFFF0000)})), ERROR_SUCCESS);
  ASSERT_EQ(Add(h, MakeFilter(kSubB, 6, FWP_ACTION_PERMIT, {v4mask("10.9.9.9", 0xFFFFFFFF)})), ERROR_SUCCESS);

  // Within a sublayer the weights are distinct, and no weight is used in both, so the expected
  // weight names exactly one deciding filter.
  struct Case {
    const char* addr;
    uint16_t port;
    uint8_t proto;
    bool permitted;
    int weight;  // of the deciding filter's UINT8 weight, -1 for none
  } cases[] = {
      {"198.51.100.1", 443, 6, false, 0},  // only the catch-all block matches
      {"10.2.3.4", 443, 6, true, 10},      // the higher-weight permit decides in A
      {"10.1.2.3", 53, 17, false, 12},     // port AND (UDP OR TCP)
      {"10.1.2.3", 53, 6, false, 12},
      {"10.1.2.3", 53, 1, true, 10},  // neither protocol: the block does not match
      {"10.1.2.3", 80, 17, true, 10},
      {"10.9.1.1", 443, 6, false, 5},  // A permits, B blocks: the block wins
      {"10.9.9.9", 443, 6, true, 10},  // both permit: the higher sublayer is reported
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr + std::string(":") + std::to_string(c.port) + "/" + std::to_string(c.proto));
    Verdict v = Eval(To(c.addr, c.port, c.proto));
    EXPECT_EQ(v.permitted, c.permitted);
    // Every case meets at least the catch-all block, so a filter must be reported; the assertion
    // also guards the access below.
    ASSERT_TRUE(v.filter.has_value());
    EXPECT_EQ(v.filter->weight.uint, static_cast<uint64_t>(c.weight));
  }
  // Another layer holds none of these filters.
  Connection six;
  six.remoteAddress = *Address::Parse("2001:db8::1");
  Verdict v = Eval(six, FWPM_LAYER_ALE_AUTH_CONNECT_V6);
  EXPECT_TRUE(v.permitted);
  EXPECT_FALSE(v.filter.has_value());
  // An unknown layer is an error, not a permit for lack of matching filters.
  EXPECT_FALSE(Evaluate(Guid("99999999-0000-0000-0000-000000000000"), six).ok());
}

TEST_F(WfpTest, EvaluationFieldsLoopbackAppInterfaceV6) {
  HANDLE h = Open();
  ASSERT_EQ(AddBase(h, kProv, kSubA, 0xFFFF), ERROR_SUCCESS);
  const GUID v6 = FWPM_LAYER_ALE_AUTH_CONNECT_V6;
  auto self_id = AppIdFromPath("/proc/self/exe");
  ASSERT_TRUE(self_id.ok());
  // A second executable gives the test connections an identity that no permit names.
  auto sh_id = AppIdFromPath("/bin/sh");
  ASSERT_TRUE(sh_id.ok());
  // Blocks everything on the layer. Each permit below is a separate filter at weight 10, so
  // meeting any one of them is enough.
  ASSERT_EQ(Add(h, MakeFilter(kSubA, 0, FWP_ACTION_BLOCK, {}, v6)), ERROR_SUCCESS);
  ASSERT_EQ(Add(h, MakeFilter(kSubA, 10, FWP_ACTION_PERMIT,
                              {{FWPM_CONDITION_FLAGS, FWP_MATCH_FLAGS_ALL_SET,
                                Value::Uint32(FWP_CONDITION_FLAG_IS_LOOPBACK)}},
                              v6)),
            ERROR_SUCCESS);
  ASSERT_EQ(Add(h, MakeFilter(kSubA, 10, FWP_ACTION_PERMIT,
                              {{FWPM_CONDITION_ALE_APP_ID, FWP_MATCH_EQUAL, Value::Blob(*self_id)}}, v6)),
            ERROR_SUCCESS);
  // The interface value needs more than 32 bits, so a comparison that cut it short would be
  // comparing something else.
  ASSERT_EQ(
      Add(h, MakeFilter(
                 kSubA, 10, FWP_ACTION_PERMIT,
                 {{FWPM_CONDITION_IP_LOCAL_INTERFACE, FWP_MATCH_EQUAL, Value::Uint64(0x1234567890ull)}}, v6)),
      ERROR_SUCCESS);
  // A prefix of 7 compares all but the last bit of the first byte: fd and fc agree there, while fe
  // does not.
  ASSERT_EQ(Add(h, MakeFilter(kSubA, 10, FWP_ACTION_PERMIT,
                              {{FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL,
                                Value::V6Mask(Address::Parse("fc00::")->bytes, 7)}},
                              v6)),
            ERROR_SUCCESS);
  ASSERT_EQ(Add(h, MakeFilter(kSubA, 10, FWP_ACTION_PERMIT,
                              {{FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL,
                                Value::ByteArray16(Address::Parse("2001:db8::53")->bytes)}},
                              v6)),
            ERROR_SUCCESS);
  // An IPv4 condition form does not belong on an IPv6 layer.
  EXPECT_EQ(Add(h, MakeFilter(kSubA, 10, FWP_ACTION_PERMIT,
                              {{FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, Value::Uint32(1)}}, v6)),
            ERROR_INVALID_PARAMETER);

  // Builds a connection that differs from the blocked baseline only in its remote address.
  auto conn = [&](const char* remote) {
    Connection c;
    c.remoteAddress = *Address::Parse(remote);
    c.appId = *sh_id;
    return c;
  };
  // The baseline meets no permit. Each later check starts from it and changes one field, so a
  // permit can only come from that field.
  EXPECT_FALSE(Eval(conn("2001:db8::1"), v6).permitted);
  EXPECT_TRUE(Eval(conn("2001:db8::53"), v6).permitted);
  EXPECT_TRUE(Eval(conn("fdff::1"), v6).permitted);
  EXPECT_FALSE(Eval(conn("fe00::1"), v6).permitted);
  Connection c = conn("2001:db8::1");
  c.loopback = true;
  EXPECT_TRUE(Eval(c, v6).permitted);
  c = conn("2001:db8::1");
  c.appId = *self_id;
  EXPECT_TRUE(Eval(c, v6).permitted);
  c = conn("2001:db8::1");
  c.interfaceLuid = 0x1234567890ull;
  EXPECT_TRUE(Eval(c, v6).permitted);
}

TEST_F(WfpTest, AppIdIsTheCanonicalPath) {
  fs::path exe = fs::path(root_) / "tool";
  // The copy has the same contents as its source, so the comparison with /bin/true below shows
  // that the path and not the contents makes the identity.
  fs::copy_file("/bin/true", exe);
  fs::create_symlink(exe, fs::path(root_) / "link");
  auto a = AppIdFromPath(exe.string());
  // The dot component and the symbolic link must both resolve away to give the path of the tool
  // itself.
  auto b = AppIdFromPath((fs::path(root_) / "." / "link").string());
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *AppIdFromPath("/bin/true"));

  auto u = UTF16FromString(exe.string());
  ByteBlob* blob = nullptr;
  ASSERT_EQ(FwpmGetAppIdFromFileName0(u->c_str(), &blob), ERROR_SUCCESS);
  EXPECT_EQ(blob->data, *a);
  FwpmFreeMemory0(&blob);
  // Freeing takes the address of the pointer and clears it, so the caller is not left holding a
  // released blob.
  EXPECT_EQ(blob, nullptr);
  auto missing = UTF16FromString(root_ + "/missing");
  // An identity needs an existing file, since the canonical path comes from resolving links on
  // disk.
  EXPECT_EQ(FwpmGetAppIdFromFileName0(missing->c_str(), &blob), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace qv::platform::wfp
