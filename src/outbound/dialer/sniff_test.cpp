#include "outbound/dialer/sniff.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <string>

namespace qv::dialer {
namespace {

// The first flight a real TLS client sends, captured from a memory BIO.
std::string OpenSSLClientHello(const char* server_name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rbio, wbio);
  if (server_name) SSL_set_tlsext_host_name(ssl, server_name);
  SSL_set_connect_state(ssl);
  EXPECT_EQ(SSL_do_handshake(ssl), -1);
  char* data = nullptr;
  long n = BIO_get_mem_data(wbio, &data);
  std::string out(data, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

std::string U16(size_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}
std::string U24(size_t v) {
  return std::string(1, static_cast<char>(v >> 16)) + U16(v & 0xffff);
}

// A minimal ClientHello record around the given extensions block.
std::string Hello(const std::string& exts) {
  std::string body = "\x03\x03" + std::string(32, 'r');  // version, random
  body += '\0';                                          // no session id
  body += U16(2) + "\x13\x01";                           // one cipher suite
  body += std::string("\x01\x00", 2);                    // one compression method
  body += U16(exts.size()) + exts;
  std::string hs = "\x01" + U24(body.size()) + body;
  return std::string("\x16\x03\x01", 3) + U16(hs.size()) + hs;
}

std::string Ext(int type, const std::string& data) {
  return U16(type) + U16(data.size()) + data;
}
std::string SNI(int name_type, const std::string& name) {
  std::string entry = std::string(1, static_cast<char>(name_type)) + U16(name.size()) + name;
  return Ext(0, U16(entry.size()) + entry);
}

TEST(SniffTLS, RealClientHello) {
  std::string hello = OpenSSLClientHello("Www.Example.COM");
  EXPECT_EQ(SniffTLSClientHelloSNI(hello), "www.example.com");
  EXPECT_EQ(SniffDomain(hello), "www.example.com");
  EXPECT_EQ(SniffDomain(OpenSSLClientHello(nullptr)), "");
  // Cut by the end of the buffer: nothing from TLS and no request line for HTTP.
  EXPECT_EQ(SniffDomain(hello.substr(0, hello.size() - 1)), "");
  EXPECT_EQ(SniffDomain(hello.substr(0, 5)), "");
  // A ClientHello followed by more bytes still reads from the first record.
  EXPECT_EQ(SniffDomain(hello + "GET / HTTP/1.1\r\nHost: other\r\n\r\n"), "www.example.com");
}

TEST(SniffTLS, Table) {
  std::string ok = Hello(Ext(10, "abcd") + SNI(0, "Mail.Example.org"));
  std::string shortHs = ok;
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"name after another extension", ok, "mail.example.org"},
      {"only a non-host name type, later extension ignored", Hello(SNI(1, "x.example") + SNI(0, "y.example")),
       ""},
      {"host_name after another name type",
       Hello(Ext(0,
                 [] {
                   std::string l =
                       std::string("\x05", 1) + U16(1) + "z" + std::string("\x00", 1) + U16(3) + "a.b";
                   return U16(l.size()) + l;
                 }())),
       "a.b"},
      {"empty host_name", Hello(SNI(0, "")), ""},
      {"IP literal returned unchanged", Hello(SNI(0, "192.0.2.7")), "192.0.2.7"},
      {"no server_name", Hello(Ext(10, "abcd")), ""},
      {"extension longer than the block", Hello(U16(0) + U16(50) + "abc"), ""},
      {"not a handshake record", std::string(1, '\x17') + ok.substr(1), ""},
      {"not a ClientHello", ok.substr(0, 5) + "\x02" + ok.substr(6), ""},
      {"too short", std::string("\x16\x03\x01\x00", 4), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffTLSClientHelloSNI(c.bytes), c.want) << c.name;

  // A handshake length of 34 or less gives nothing, even inside a long record.
  std::string h = ok;
  h[6] = 0, h[7] = 0, h[8] = 34;
  EXPECT_EQ(SniffTLSClientHelloSNI(h), "");
  h[8] = 35;
  EXPECT_EQ(SniffTLSClientHelloSNI(h), "");  // the session id length no longer fits
  // A record length under 42 gives nothing.
  h = ok;
  h[3] = 0, h[4] = 41;
  EXPECT_EQ(SniffTLSClientHelloSNI(h), "");
}

TEST(SniffHTTP, Table) {
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"plain", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", "example.com"},
      {"upper case with port", "GET / HTTP/1.1\r\nHost: WWW.Example.Com:8080\r\n\r\n", "www.example.com"},
      {"lower-case method", "post /x HTTP/1.1\r\nhOsT:a.example\r\n\r\n", "a.example"},
      {"connect target not read", "CONNECT b.example:443 HTTP/1.1\r\nHost: c.example:443\r\n\r\n",
       "c.example"},
      {"options", "OPTIONS * HTTP/1.1\r\nUser-Agent: x\r\nHost: d.example\r\n", "d.example"},
      {"trace not sniffed", "TRACE / HTTP/1.1\r\nHost: example.com\r\n\r\n", ""},
      {"unknown method", "BREW / HTTP/1.1\r\nHost: example.com\r\n\r\n", ""},
      {"IPv4 host", "GET / HTTP/1.1\r\nHost: 192.0.2.1:80\r\n\r\n", ""},
      {"IPv6 host with port", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n", ""},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : example.com\r\n\r\n", ""},
      {"after the header block", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\nHost: example.com\r\n", ""},
      {"header cut by the end", "GET / HTTP/1.1\r\nHost: exam", "exam"},
      {"fifteen bytes", "GET / HTTP/1\r\n\r", ""},
      {"starts with CR LF", "\r\nGET / HTTP/1.1\r\nHost: example.com\r\n\r\n", ""},
      {"no CR LF", "GET / HTTP/1.1 Host: example.com", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SniffHTTPHost(c.bytes), c.want) << c.name;
    EXPECT_EQ(SniffDomain(c.bytes), c.want) << c.name;
  }
}

TEST(SniffHTTP, HostWithoutPort) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"example.com", "example.com"},
      {"example.com:80", "example.com"},
      {"[::1]:80", "::1"},
      {"[::1]", "::1"},
      {"[::1", "::1"},
      {"::1", "::1"},
      {"a:b:c", "a:b:c"},
      {"[]]x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HostWithoutPort(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qv::dialer
