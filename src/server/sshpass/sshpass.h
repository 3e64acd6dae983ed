#pragma once
// The password relay of a server deployment. ssh and scp get this program as their askpass
// program; the deploying process keeps the password in a small server on a private Unix
// socket, and the askpass run that ssh starts asks it there. Each asking ssh process gets one
// answer only, so a wrong password fails at once instead of being tried again; nothing of the
// password reaches a file, a command line or an environment.
//
// The socket's protocol: one request line, "<nonce>\t<asking pid>\t<prompt>\n" (tabs and line
// feeds of the prompt made blanks), and one answer line, "OK\t<password>\n" or "NO\n".
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace qv::sshpass {

class Server {
 public:
  // Makes the private directory ("qvpw…" in the temporary directory, mode 0700), the nonce and
  // the listener, and starts answering. askpass is the program ssh is to run.
  static base::Result<std::unique_ptr<Server>> Serve(const std::string& password, const std::string& askpass);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // SSH_ASKPASS, SSH_ASKPASS_REQUIRE, DISPLAY, QV_ASKPASS_SOCKET, QV_ASKPASS_NONCE, in this
  // order, each "NAME=value", for every ssh and scp child.
  std::vector<std::string> Env() const;
  // Stops answering, forgets the password, removes the directory; safe to call again.
  void Close();

  // The answer line to one request line (without its line feed): the relay's whole decision.
  std::string Answer(std::string_view line);

  const std::string& Dir() const { return dir_; }
  const std::string& Socket() const { return sock_; }
  const std::string& Nonce() const { return nonce_; }

 private:
  Server() = default;
  void loop();
  void handle(int fd);

  std::string nonce_, dir_, sock_, askpass_;
  int listener_ = -1;
  std::thread accepting_;
  std::mutex mu_;  // guards password_, answered_, closed_, handlers_
  std::string password_;
  std::set<long long> answered_;
  bool closed_ = false;
  std::vector<std::thread> handlers_;
};

// Both QV_ASKPASS_SOCKET and QV_ASKPASS_NONCE are set and not empty.
bool IsAskpass();
// The askpass side: args are the process's arguments (the program first, then ssh's prompt).
// Prints the password and exits 0, or prints nothing and exits 1.
int RunAskpass(const std::vector<std::string>& args);
// A login password prompt: "password" without "passphrase" or "new password".
bool IsPasswordPrompt(std::string_view prompt);
// One request to the relay at sock; the password when it was granted.
std::optional<std::string> AskVia(const std::string& sock, const std::string& nonce, pid_t pid,
                                  const std::string& prompt);

}  // namespace qv::sshpass
