// The server's configuration record, filled once by Init before anything
// else runs and read-only afterwards. Field names are the YAML keys.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/config/yaml.h"
#include "pkg/errcode/status.h"

namespace config {

struct ServerSection {
  std::string Port;
  std::string RunMode;
  Duration ReadTimeout{};
  Duration WriteTimeout{};
  std::string CertFile;
  std::string CertKeyFile;
  std::string ClientCertFile;
  std::string ClientCertKeyFile;
  std::string AgentServerName;  // secret
  // HTTPS connections open at once; 0 or less: the default. The open-file
  // limit lowers it further, leaving files for the database, the agents and
  // uploads.
  int MaxConnections = 4096;
  // HTTPS connections open at once from one client address, below
  // MaxConnections so that one client cannot hold every place; 0 or less:
  // the default. Behind a proxy that every client comes through, set it to
  // MaxConnections.
  int MaxConnectionsPerAddress = 512;
  // How long a new HTTPS connection has for its TLS handshake and the head
  // of its first request; 0 or less: the default. A few seconds, so that
  // connections opened and never used give their places up soon.
  Duration HandshakeTimeout = std::chrono::seconds(5);
  // Agent certificates must verify against this bundle; empty: against the
  // host's trusted roots, which lets any public authority's certificate in.
  // Optional.
  std::string AgentCAFile;

  template <class V>
  void Visit(V& v) {
    v("Port", Port);
    v("RunMode", RunMode);
    v("ReadTimeout", ReadTimeout);
    v("WriteTimeout", WriteTimeout);
    v("CertFile", CertFile);
    v("CertKeyFile", CertKeyFile);
    v("ClientCertFile", ClientCertFile);
    v("ClientCertKeyFile", ClientCertKeyFile);
    v("AgentServerName", AgentServerName);
    v("MaxConnections", MaxConnections);
    v("MaxConnectionsPerAddress", MaxConnectionsPerAddress);
    v("HandshakeTimeout", HandshakeTimeout);
    v("AgentCAFile", AgentCAFile);
  }
};

struct DBSection {
  bool ParseTime = false;
  int MaxIdleConn = 0;
  int MaxOpenConn = 0;
  Duration ConnMaxLifetime{};
  std::string Type;
  std::string User;
  std::string Passwd;  // secret
  std::string Host;
  std::string DBName;
  std::string Charset;
  // How long one statement may wait on the database server, and a request
  // on a free connection, before it fails: a hung server must not hang
  // every request with it. Optional.
  Duration QueryTimeout = std::chrono::seconds(30);

  template <class V>
  void Visit(V& v) {
    v("ParseTime", ParseTime);
    v("MaxIdleConn", MaxIdleConn);
    v("MaxOpenConn", MaxOpenConn);
    v("ConnMaxLifetime", ConnMaxLifetime);
    v("Type", Type);
    v("User", User);
    v("Passwd", Passwd);
    v("Host", Host);
    v("DBName", DBName);
    v("Charset", Charset);
    v("QueryTimeout", QueryTimeout);
  }
};

struct LogSection {
  int8_t Level = 0;  // -1 debug, 0 info, 1 warn, 2 error; higher: fatal only

  template <class V>
  void Visit(V& v) {
    v("Level", Level);
  }
};

struct NodeEntry {
  std::string IP;
  std::string Name;
  std::string Description;

  template <class V>
  void Visit(V& v) {
    v("IP", IP);
    v("Name", Name);
    v("Description", Description);
  }
};

struct TokenSection {
  Duration TokenTimeout{};         // a plain number of hours, held as a duration
  Duration RefreshTokenTimeout{};  // a plain number of days, held as a duration
  std::string SigningKey;          // secret

  template <class V>
  void Visit(V& v) {
    v("TokenTimeout", TokenTimeout);
    v("RefreshTokenTimeout", RefreshTokenTimeout);
    v("SigningKey", SigningKey);
  }
};

struct PageSection {
  int DefaultPageSize = 0;
  int MaxPageSize = 0;

  template <class V>
  void Visit(V& v) {
    v("DefaultPageSize", DefaultPageSize);
    v("MaxPageSize", MaxPageSize);
  }
};

struct MonitorSection {
  bool Enable = false;
  std::string Vip;
  int Interval = 0;

  template <class V>
  void Visit(V& v) {
    v("Enable", Enable);
    v("Vip", Vip);
    v("Interval", Interval);
  }
};

struct PasswordSection {
  Duration Timeout{};  // a plain number of days, held as a duration
  int MinLength = 0;
  int MaxLength = 0;
  std::string Salt;                                     // secret
  std::map<std::string, std::string> InitialPasswords;  // secret; keys in lower case

  template <class V>
  void Visit(V& v) {
    v("Timeout", Timeout);
    v("MinLength", MinLength);
    v("MaxLength", MaxLength);
    v("Salt", Salt);
    v("InitialPasswords", InitialPasswords);
  }
};

struct CaptchaSection {
  // Captchas one client address may hold at once, neither spent by a login
  // nor expired; a fetch beyond them deletes the address's oldest, which
  // then no longer log in. 0 or less: the default. Behind a proxy that
  // every client comes through, raise it.
  int MaxPerAddress = 20;

  template <class V>
  void Visit(V& v) {
    v("MaxPerAddress", MaxPerAddress);
  }
};

struct AuditSection {
  int MinMonth = 0;
  bool IgnoreGetMethod = false;

  template <class V>
  void Visit(V& v) {
    v("MinMonth", MinMonth);
    v("IgnoreGetMethod", IgnoreGetMethod);
  }
};

struct VerifySection {
  bool Enable = false;
  int Interval = 0;

  template <class V>
  void Visit(V& v) {
    v("Enable", Enable);
    v("Interval", Interval);
  }
};

struct ImageSection {
  int MaxSizeGB = 0;
  int ChunkSizeMB = 0;
  int Timeout = 0;

  template <class V>
  void Visit(V& v) {
    v("MaxSizeGB", MaxSizeGB);
    v("ChunkSizeMB", ChunkSizeMB);
    v("Timeout", Timeout);
  }
};

struct RegistrySection {
  std::string ServerURL;
  bool InsecureSkipTLSVerify = false;
  std::string ServerCACertPath;
  std::string VerifySignPublicKeyPath;
  std::string ServerAuth;  // secret: base64 of "user:password"
  std::string ProjectPublic;
  std::string ProjectSecurity;
  ImageSection Image;
  // Parent of the work directories "pusher" (uploads) and "downloads";
  // "/storage" when empty.
  std::string StorageDir;

  template <class V>
  void Visit(V& v) {
    v("ServerURL", ServerURL);
    v("InsecureSkipTLSVerify", InsecureSkipTLSVerify);
    v("ServerCACertPath", ServerCACertPath);
    v("VerifySignPublicKeyPath", VerifySignPublicKeyPath);
    v("ServerAuth", ServerAuth);
    v("ProjectPublic", ProjectPublic);
    v("ProjectSecurity", ProjectSecurity);
    v("Image", Image);
    v("StorageDir", StorageDir);
  }
};

struct AlertSection {
  int Threshold = 0;
  int For = 0;

  template <class V>
  void Visit(V& v) {
    v("Threshold", Threshold);
    v("For", For);
  }
};

struct IPCSection {
  std::string BaseImage;

  template <class V>
  void Visit(V& v) {
    v("BaseImage", BaseImage);
  }
};

// The whole record, in the order of the file's sections.
struct ServerConfig {
  ServerSection Server;
  DBSection DB;
  LogSection Log;
  std::vector<NodeEntry> Nodes;
  TokenSection Token;
  PageSection Page;
  MonitorSection Monitor;
  PasswordSection Password;
  CaptchaSection Captcha;
  AuditSection Audit;
  VerifySection Verify;
  RegistrySection Registry;
  AlertSection Alert;
  IPCSection IPC;
  std::vector<std::string> CriNameList;
  bool DevMode = false;
  std::string CliAccessCode;  // secret

  template <class V>
  void Visit(V& v) {
    v("Server", Server);
    v("DB", DB);
    v("Log", Log);
    v("Nodes", Nodes);
    v("Token", Token);
    v("Page", Page);
    v("Monitor", Monitor);
    v("Password", Password);
    v("Captcha", Captcha);
    v("Audit", Audit);
    v("Verify", Verify);
    v("Registry", Registry);
    v("Alert", Alert);
    v("IPC", IPC);
    v("CriNameList", CriNameList);
    v("DevMode", DevMode);
    v("CliAccessCode", CliAccessCode);
  }
};

// The process-wide configuration. Written only by Init (and by tests).
extern ServerConfig Config;

// Loads the file at `path` into Config. The path is split at its last "/"
// into a directory and a file name, and the file is looked for in that
// directory only, so a bare file name is not found. The file is YAML
// whatever its extension. An empty token signing key or password salt is
// refused: either would make tokens or password digests forgeable.
errcode::Status Init(const std::string& path);

// Reads a YAML file into `out` without touching Config.
errcode::Status Load(const std::string& path, ServerConfig& out);

}  // namespace config
