#include "outbound/embedded/embedded.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/strings.h"

// Bounds of the carried images, defined by the build's generated image file.
extern "C" {
extern const char qv_image_singbox_begin[], qv_image_singbox_end[];
extern const char qv_image_singbox_gz_begin[], qv_image_singbox_gz_end[];
extern const char qv_image_brook_begin[], qv_image_brook_end[];
extern const char qv_image_wintun_begin[], qv_image_wintun_end[];
}

namespace qv::embedded {

namespace {

std::string_view span(const char* b, const char* e) {
  return std::string_view(b, static_cast<size_t>(e - b));
}

bool gunzip(std::string_view in, std::string* out, std::string* err) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    *err = "inflateInit failed";
    return false;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[1 << 16];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      *err = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected EOF" : "invalid data");
      inflateEnd(&zs);
      return false;
    }
    out->append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return true;
}

}  // namespace

std::string_view Singbox() {
  auto plain = span(qv_image_singbox_begin, qv_image_singbox_end);
  auto gz = span(qv_image_singbox_gz_begin, qv_image_singbox_gz_end);
  if (gz.empty()) return plain;
  static std::once_flag once;
  static std::string* unpacked = nullptr;
  std::call_once(once, [gz] {
    auto* s = new std::string();
    std::string err;
    if (!gunzip(gz, s, &err)) {
      std::fprintf(stderr, "embedded sing-box is not valid gzip: %s\n", err.c_str());
      std::abort();
    }
    unpacked = s;
  });
  return *unpacked;
}

std::string_view BrookImage() {
  return span(qv_image_brook_begin, qv_image_brook_end);
}
std::string_view WintunImage() {
  return span(qv_image_wintun_begin, qv_image_wintun_end);
}

std::string SingboxVersion() {
  return std::string(base::TrimSpace("1.14.3"));
}
std::string BrookVersion() {
  return std::string(base::TrimSpace("v20270101"));
}
std::string WintunVersion() {
  return std::string(base::TrimSpace("0.14.1"));
}

std::string_view ChinaDomainList() {
  return "cn\n"
         "com.cn\n"
         "net.cn\n"
         "org.cn\n"
         "gov.cn\n"
         "edu.cn\n";
}

std::string_view ChinaCIDR4List() {
  return "";
}

}  // namespace qv::embedded
