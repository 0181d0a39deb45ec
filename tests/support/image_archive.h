// Image archives for the image catalogue's tests: Docker image-save
// archives built from files, SM2 keys and signatures made with the openssl
// command exactly as operators make them, and the gzip upload archives that
// carry image, signature and key.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

// One layer: paths inside the image with their content. A content that
// starts with "->" makes a symbolic link to the rest.
using LayerFiles = std::map<std::string, std::string>;

// A layer with busybox-static as /bin/busybox and /bin/sh linking to it, so
// that containers of the image can run commands.
LayerFiles BusyboxLayer();

struct ImageArchive {
  std::string path;                        // the image-save archive
  std::vector<std::string> layer_digests;  // "sha256:..." of each layer tar, in order
  std::string config_digest;
};

// Writes an image-save archive: "manifest.json" (one entry with
// `repo_tags`), the configuration "<hex>.json" and one "<hex>/layer.tar"
// per layer.
ImageArchive WriteImageArchive(const std::string& path, const std::vector<LayerFiles>& layers,
                               const std::vector<std::string>& repo_tags);

struct SignKeys {
  std::string private_key;
  std::string public_key;
};
// A fresh SM2 key pair in `dir` (files "<name>.key" and "<name>.pub").
SignKeys MakeSM2Keys(const TempDir& dir, const std::string& name = "sign");

// openssl dgst -sm3 -sign <key> -out <signature> <file>; with a
// distinguishing ID when `distid` is set.
void SignFile(const std::string& private_key, const std::string& file, const std::string& signature,
              bool distid = false);

// One entry of an upload archive: a file from disk, an inline content, a
// directory, or a link.
struct UploadEntry {
  std::string name;
  std::string from_file;  // content from this file, when set
  std::string content;
  enum Kind { kFile, kDir, kSymlink, kHardlink } kind = kFile;
  std::string link;  // link target
};

// Writes a gzip-compressed tar with exactly these entries (names unchecked,
// so hostile archives can be made too). Returns the path.
std::string WriteUploadArchive(const std::string& path, const std::vector<UploadEntry>& entries);

// The usual upload: the image archive as "<image file name>", its
// signature as "imagesm2.sig" (made with `keys`), and ".sm2pubkey.pem"
// when `with_key`.
std::string WriteSignedUpload(const TempDir& dir, const std::string& name, const ImageArchive& image,
                              const SignKeys& keys, bool with_key);

// A multipart/form-data body with one part "file" holding `content`.
std::string MultipartBody(const std::string& boundary, const std::string& content);

}  // namespace testsupport
