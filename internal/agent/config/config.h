// The agent's configuration record, loaded once at start from the file named
// on the command line and read-only afterwards. The RPC server framework's
// keys stand at the top level of the file; every key of the agent's own
// sections and lists is required (an empty list counts as present).
#pragma once

#include <string>
#include <vector>

#include "pkg/config/yaml.h"
#include "pkg/errcode/status.h"
#include "pkg/rpcserver/conf.h"

namespace agent::config {

using ::config::kRequired;

// The central server's web API.
struct ServerSection {
  std::string IP;
  std::string Port;

  template <class V>
  void Visit(V& v) {
    v("IP", IP, kRequired);
    v("Port", Port, kRequired);
  }
};

struct DockerSection {
  std::string Disk;  // block device of the per-container disk limits

  template <class V>
  void Visit(V& v) {
    v("Disk", Disk, kRequired);
  }
};

// The registry whose credentials image pulls send.
struct RegistrySection {
  std::string Host;
  std::string Username;
  std::string Password;  // secret

  template <class V>
  void Visit(V& v) {
    v("host", Host, kRequired);
    v("username", Username, kRequired);
    v("password", Password, kRequired);
  }
};

struct CertSection {
  std::string CertFile;           // the gRPC server's certificate (PEM)
  std::string CertKeyFile;        // and its private key
  std::string ClientCertFile;     // required, not read
  std::string ClientCertKeyFile;  // required, not read
  // Optional: the certificate authorities that client certificates must
  // verify against. Empty: the host's trusted roots.
  std::string ClientCAFile;

  template <class V>
  void Visit(V& v) {
    v("CertFile", CertFile, kRequired);
    v("CertKeyFile", CertKeyFile, kRequired);
    v("ClientCertFile", ClientCertFile, kRequired);
    v("ClientCertKeyFile", ClientCertKeyFile, kRequired);
    v("ClientCAFile", ClientCAFile);
  }
};

struct Config {
  rpcserver::RpcServerConf RpcServerConf;
  ServerSection Server;
  DockerSection Docker;
  RegistrySection Registry;
  CertSection Cert;
  std::vector<std::string> Commands;                  // paths whose execution mark is removed at levels 3 and 4
  std::vector<std::string> CriList;                   // key CriNameList: system containers
  std::vector<std::string> PrivilegedContainer;       // created privileged
  std::vector<std::string> HostNetworkContainer;      // in the host's network namespace
  std::vector<std::string> InitEntrypointsContainer;  // in the host's process namespace, with the profile file

  template <class V>
  void Visit(V& v) {
    RpcServerConf.Visit(v);
    v("Server", Server, kRequired);
    v("Docker", Docker, kRequired);
    v("Registry", Registry, kRequired);
    v("Cert", Cert, kRequired);
    v("Commands", Commands, kRequired);
    v("CriNameList", CriList, kRequired);
    v("PrivilegedContainer", PrivilegedContainer, kRequired);
    v("HostNetworkContainer", HostNetworkContainer, kRequired);
    v("InitEntrypointsContainer", InitEntrypointsContainer, kRequired);
  }
};

// Loads the file at `path` into `out`. The format follows the extension,
// without regard to case: ".yaml" or ".yml", ".json", ".toml". Keys are
// matched without regard to case; values are taken as written. The
// framework's settings are validated after loading. The failure names the
// key at fault.
errcode::Status Load(const std::string& path, Config& out);

}  // namespace agent::config
