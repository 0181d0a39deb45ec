// harbor-standin: the stand-in for Harbor's management API in front of a
// docker-registry (see standin.h). It prints "harbor stand-in listening on
// :<port>" once it serves, and stops on SIGTERM or SIGINT.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "pkg/logger/logger.h"
#include "pkg/web/server.h"
#include "platform/harbor/standin.h"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the server starts its threads, which inherit the mask: a SIGTERM then stays
  // pending until sigwait below takes it, rather than ending the process at once.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  CLI::App app{"Harbor management API stand-in"};
  platform::harbor::Options opts;
  std::string host = "127.0.0.1", port = "0", cert, key, account_file;
  app.add_option("--host", host, "address to listen on");
  app.add_option("--port", port, "port to listen on; 0: any free one");
  app.add_option("--cert", cert, "TLS certificate (PEM)")->required();
  app.add_option("--key", key, "TLS private key (PEM)")->required();
  app.add_option("--registry", opts.registry, "the docker-registry behind, as http://host:port")->required();
  app.add_option("--account-file", account_file, "file holding \"user:password\" of the one account")->required();
  app.add_option("--token-key", opts.token_key_file, "RSA key that signs registry tokens (PEM)");
  app.add_option("--token-cert", opts.token_cert_file, "its certificate, as the registry's root bundle holds it");
  app.add_option("--issuer", opts.issuer, "issuer of the tokens");
  app.add_option("--service", opts.service, "service name of the tokens");
  app.add_option("--state", opts.state_file, "file that keeps projects, artifacts and tags between runs");
  CLI11_PARSE(app, argc, argv);
  logger::NewLogger(logger::kWarn);

  std::ifstream in(account_file);
  std::stringstream text;
  text << in.rdbuf();
  std::string account = text.str();
  while (!account.empty() && (account.back() == '\n' || account.back() == '\r')) account.pop_back();
  // The first colon splits the account, so the password may hold colons itself: "bob:a:b" gives
  // the user "bob" and the password "a:b". A file that cannot be opened fails the check on `in`,
  // an empty one the check on the colon.
  auto colon = account.find(':');
  if (!in || colon == std::string::npos) {
    std::cerr << "harbor-standin: " << account_file << " must hold user:password\n";
    return 1;
  }
  opts.username = account.substr(0, colon);
  opts.password = account.substr(colon + 1);

  auto standin = platform::harbor::Standin::New(opts);
  if (!standin.Ok()) {
    std::cerr << "harbor-standin: " << standin.Message() << "\n";
    return 1;
  }
  web::ServerOptions so;
  so.host = host;
  so.port = port;
  so.cert_file = cert;
  so.key_file = key;
  so.workers = 32;
  web::Server server((*standin)->Engine(), so);
  if (auto st = server.Start(); !st.Ok()) {
    std::cerr << "harbor-standin: " << st.Message() << "\n";
    return 1;
  }
  // With port 0 the number is known only after the start, so it is asked of the server. endl
  // flushes the line, so that a program reading it through a pipe learns the port at once.
  std::cout << "harbor stand-in listening on :" << server.Port() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  (void)server.Shutdown(std::chrono::seconds(5));
  return 0;
}
