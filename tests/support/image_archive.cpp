/*
 * Builds image archives, signs them with openssl and packs them for upload. WriteImageArchive
 * turns file maps into layer tars, hashes them, and derives the configuration and manifest from
 * the digests. WriteSignedUpload then signs the finished archive and bundles it through
 * WriteUploadArchive. Tar output goes through Writer, whose destructor completes the file, so a
 * Writer must be gone before its file is read or hashed. Failed openssl commands and output files
 * that cannot be opened raise exceptions.
 */
#include "tests/support/image_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "pkg/utils/command.h"
#include "pkg/utils/utils.h"

namespace testsupport {

namespace {

// argv needs at least two elements, since the error message names the program and its subcommand.
void Run(const std::vector<std::string>& argv) {
  auto r = utils::RunCommand(argv, {.timeout = std::chrono::seconds(120), .merge_stderr = true});
  if (!r.Ok() || !r->Success())
    throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + (r.Ok() ? r->out : r.Message()));
}

struct Writer {
  archive* a = archive_write_new();
  explicit Writer(const std::string& path, bool gzip) {
    if (gzip) archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write " + path);
  }
  // Closing writes the end of the archive and flushes what is buffered; until then the file on
  // disk is incomplete.
  ~Writer() {
    archive_write_close(a);
    archive_write_free(a);
  }
  // A hard link is passed as a regular file with `hard` set: it carries the target's name in
  // `link` and no data, so `content` is ignored.
  void Entry(const std::string& name, mode_t type, const std::string& content, const std::string& link = "",
             bool hard = false) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, type == AE_IFDIR ? 0755 : 0755);
    // A fixed time keeps the digests repeatable: the same names and contents give the same layer
    // tar.
    archive_entry_set_mtime(e, 1700000000, 0);
    if (hard) {
      archive_entry_set_hardlink(e, link.c_str());
    } else if (type == AE_IFLNK) {
      archive_entry_set_symlink(e, link.c_str());
    }
    bool data = type == AE_IFREG && !hard;
    // The size goes into the header, ahead of the data, so it must match the bytes written below.
    archive_entry_set_size(e, data ? static_cast<la_int64_t>(content.size()) : 0);
    archive_write_header(a, e);
    if (data) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
};

// If hashing fails, the result is the bare prefix "sha256:".
std::string Sha256OfFile(const std::string& path) { return "sha256:" + utils::Sha256Hash(path).ValueOr(""); }

}  // namespace

LayerFiles BusyboxLayer() {
  LayerFiles files;
  files["bin/busybox"] = ReadFile("/bin/busybox");
  for (const char* applet : {"sh", "echo", "cat", "sleep", "true", "ls"})
    files[std::string("bin/") + applet] = "->busybox";
  files["etc/hostname"] = "pelarix-test\n";
  return files;
}

ImageArchive WriteImageArchive(const std::string& path, const std::vector<LayerFiles>& layers,
                               const std::vector<std::string>& repo_tags) {
  namespace fs = std::filesystem;
  // The parts lie next to the result: for /tmp/t/image.tar the directory is
  // /tmp/t/image.tar.parts.
  fs::path work = fs::path(path).parent_path() / (fs::path(path).filename().string() + ".parts");
  fs::create_directories(work);
  ImageArchive out{path, {}, ""};
  std::vector<std::string> layer_files;
  for (size_t i = 0; i < layers.size(); ++i) {
    std::string lp = (work / ("layer" + std::to_string(i) + ".tar")).string();
    {
      Writer w(lp, false);
      std::set<std::string> dirs;
      for (const auto& [name, content] : layers[i]) {
        // Directories first, as a real tar lists them.
        for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
          std::string d = name.substr(0, slash);
          if (dirs.insert(d).second) w.Entry(d, AE_IFDIR, "");
        }
      }
      for (const auto& [name, content] : layers[i]) {
        if (content.starts_with("->")) {
          w.Entry(name, AE_IFLNK, "", content.substr(2));
        } else {
          w.Entry(name, AE_IFREG, content);
        }
      }
    }
    // The Writer's scope has ended, so the hash covers the complete tar.
    out.layer_digests.push_back(Sha256OfFile(lp));
    layer_files.push_back(lp);
  }
  // diff_ids are digests of the uncompressed layer tars, which is just what layer_digests holds.
  // The path in created_by gives archives written to different paths different configurations,
  // even with equal layers.
  nlohmann::ordered_json config = {
      {"architecture", "amd64"},
      {"os", "linux"},
      {"config", {{"Env", {"PATH=/bin"}}, {"Cmd", {"/bin/sh"}}}},
      {"rootfs", {{"type", "layers"}, {"diff_ids", out.layer_digests}}},
      {"history", nlohmann::ordered_json::array({{{"created_by", "pelarix test " + path}}})},
  };
  std::string config_text = config.dump();
  std::string config_file = (work / "config.json").string();
  { std::ofstream(config_file, std::ios::binary) << config_text; }
  out.config_digest = Sha256OfFile(config_file);
  // Skips the seven characters of "sha256:", so "sha256:ab12..." becomes "ab12....json".
  std::string config_name = out.config_digest.substr(7) + ".json";
  nlohmann::ordered_json manifest = nlohmann::ordered_json::array();
  nlohmann::ordered_json entry;
  entry["Config"] = config_name;
  entry["RepoTags"] = repo_tags;
  entry["Layers"] = nlohmann::ordered_json::array();
  for (const auto& d : out.layer_digests) entry["Layers"].push_back(d.substr(7) + "/layer.tar");
  manifest.push_back(entry);
  {
    Writer w(path, false);
    // These must be the very bytes hashed above, because the entry is named after their digest.
    w.Entry(config_name, AE_IFREG, config_text);
    for (size_t i = 0; i < layer_files.size(); ++i) {
      std::string dir = out.layer_digests[i].substr(7);
      w.Entry(dir, AE_IFDIR, "");
      w.Entry(dir + "/layer.tar", AE_IFREG, ReadFile(layer_files[i]));
    }
    w.Entry("manifest.json", AE_IFREG, manifest.dump());
  }
  fs::remove_all(work);
  return out;
}

SignKeys MakeSM2Keys(const TempDir& dir, const std::string& name) {
  SignKeys k{dir / (name + ".key"), dir / (name + ".pub")};
  Run({"openssl", "genpkey", "-algorithm", "SM2", "-out", k.private_key});
  Run({"openssl", "pkey", "-in", k.private_key, "-pubout", "-out", k.public_key});
  return k;
}

void SignFile(const std::string& private_key, const std::string& file, const std::string& signature, bool distid) {
  std::vector<std::string> argv = {"openssl", "dgst", "-sm3", "-sign", private_key, "-out", signature};
  // The distinguishing ID is part of what SM2 hashes, so a verifier has to use the same ID for the
  // signature to match.
  if (distid) {
    argv.push_back("-sigopt");
    argv.push_back("distid:1234567812345678");
  }
  // The file comes last because openssl dgst takes its options before the file names.
  argv.push_back(file);
  Run(argv);
}

std::string WriteUploadArchive(const std::string& path, const std::vector<UploadEntry>& entries) {
  Writer w(path, true);
  for (const auto& e : entries) {
    switch (e.kind) {
      case UploadEntry::kDir:
        w.Entry(e.name, AE_IFDIR, "");
        break;
      case UploadEntry::kSymlink:
        w.Entry(e.name, AE_IFLNK, "", e.link);
        break;
      case UploadEntry::kHardlink:
        w.Entry(e.name, AE_IFREG, "", e.link, true);
        break;
      case UploadEntry::kFile:
        // from_file wins over content when both are set.
        w.Entry(e.name, AE_IFREG, e.from_file.empty() ? e.content : ReadFile(e.from_file));
        break;
    }
  }
  return path;
}

std::string WriteSignedUpload(const TempDir& dir, const std::string& name, const ImageArchive& image,
                              const SignKeys& keys, bool with_key) {
  std::string sig = dir / (name + ".sig");
  // The signature covers the image archive itself, not the compressed upload around it.
  SignFile(keys.private_key, image.path, sig);
  std::vector<UploadEntry> entries = {
      {.name = "imagesm2.sig", .from_file = sig},
      {.name = std::filesystem::path(image.path).filename().string(), .from_file = image.path},
  };
  if (with_key) entries.push_back({.name = ".sm2pubkey.pem", .from_file = keys.public_key});
  return WriteUploadArchive(dir / (name + ".tar.gz"), entries);
}

std::string MultipartBody(const std::string& boundary, const std::string& content) {
  // The blank line ends the part's headers, and the line break before the closing boundary belongs
  // to the boundary, so content is carried byte for byte. It must not contain the boundary line
  // itself.
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"image.tar.gz\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
}

}  // namespace testsupport
