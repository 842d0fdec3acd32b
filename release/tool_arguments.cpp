#include "release/tool_arguments.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/file_names.h"
#include "platform/key_encoding.h"
#include "vocabulary/path_join.h"

namespace tuvelu::release {

ParsedArguments Parse(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& single, const std::string& repeatable) {
  ParsedArguments parsed;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (!argument.starts_with("--")) {
      parsed.positionals.push_back(argument);
      continue;
    }
    const bool is_single = std::find(single.begin(), single.end(), argument) != single.end();
    if (!is_single && argument != repeatable) throw UsageError("unknown option " + argument);
    if (i + 1 >= arguments.size()) throw UsageError(argument + " needs a value");
    if (is_single) {
      for (const auto& [name, value] : parsed.options) {
        if (name == argument) throw UsageError(argument + " given twice");
      }
      parsed.options.emplace_back(argument, arguments[++i]);
      continue;
    }
    // The repeatable option takes every value up to the next option.
    parsed.options.emplace_back(argument, arguments[++i]);
    while (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--")) {
      parsed.options.emplace_back(argument, arguments[++i]);
    }
  }
  return parsed;
}

std::optional<std::string> Option(const ParsedArguments& parsed, const std::string& name) {
  for (const auto& [option, value] : parsed.options) {
    if (option == name) return value;
  }
  return std::nullopt;
}

// https://HOST or https://HOST:PORT, as clients are built with it.
std::string ServerBase(std::string base) {
  if (base.ends_with("/")) base.pop_back();
  const std::string scheme = "https://";
  const bool valid =
      base.starts_with(scheme) && base.size() > scheme.size() &&
      base.find_first_of("/?#@\\ \t\r\n", scheme.size()) == std::string::npos;
  if (!valid) {
    throw UsageError("the server must be given as https://HOST or https://HOST:PORT, as the "
                     "updater is built with it, not " + base);
  }
  return base;
}

std::string FollowArgumentLink(FileSystem& files, const std::string& path) {
  if (!files.Attributes(path).link) return path;
  std::error_code error;
  const std::filesystem::path resolved =
      std::filesystem::canonical(std::filesystem::path(std::u8string(path.begin(), path.end())), error);
  if (error) return path;
  const std::u8string text = resolved.u8string();
  return std::string(text.begin(), text.end());
}

std::string ReadArgumentFile(FileSystem& files, const std::string& option, const std::string& path) {
  try {
    std::unique_ptr<ReadableFile> file = files.OpenRead(path);
    std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(file->Size(), 65536)), '\0');
    text.resize(file->ReadAt(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size())));
    return text;
  } catch (const SystemError& error) {
    throw UsageError(option + " " + path + " cannot be read: " + error.what());
  }
}

std::vector<std::uint8_t> SigningKey(const std::string& path, const std::string& text) {
  const std::string given = "--sign " + path + " ";
  const std::string make_one =
      "make a key with tuvelu-release keygen, or: openssl genpkey -algorithm EC -pkeyopt "
      "ec_paramgen_curve:P-256 -out publisher-private.pem";
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos) {
    throw UsageError(given + "is an encrypted key; the tool reads an unencrypted one. Decrypt a "
                     "copy, kept as safe as the original: openssl pkey -in " + path +
                     " -out publisher-private.pem");
  }
  if (text.find("-----BEGIN EC PRIVATE KEY-----") != std::string::npos) {
    throw UsageError(given + "is a key in the older EC (SEC1) format; convert it to PKCS#8: "
                     "openssl pkcs8 -topk8 -nocrypt -in " + path + " -out publisher-private.pem");
  }
  if (text.find("-----BEGIN PUBLIC KEY-----") != std::string::npos) {
    throw UsageError(given + "is a public key; --sign takes the private key (publisher-private.pem, "
                     "beside it if tuvelu-release keygen made it). The public key goes into the "
                     "updater's build and into check --key");
  }
  const std::optional<std::vector<std::uint8_t>> der = PemToDer(text, "PRIVATE KEY");
  if (!der) throw UsageError(given + "is not a PEM private key (BEGIN PRIVATE KEY); " + make_one);
  if (!P256PrivateKeyOf(*der)) {
    throw UsageError(given + "is not an ECDSA P-256 key with its public point (another curve or "
                     "algorithm, or a key written without its public point); " + make_one +
                     " (or, for a P-256 key without its public point: openssl pkey -in " + path +
                     " -out publisher-private.pem)");
  }
  return *der;
}

std::string PublicKeyBeside(FileSystem& files, const std::string& private_key_path, char separator) {
  static constexpr std::string_view kPrivateName = "publisher-private.pem";
  if (!private_key_path.ends_with(kPrivateName)) return {};
  const std::string folder = private_key_path.substr(0, private_key_path.size() - kPrivateName.size());
  const std::string public_key = folder.empty() ? std::string("publisher-public.pem")
                                                : JoinPath(folder, "publisher-public.pem", separator);
  return files.Attributes(public_key).exists ? public_key : std::string();
}

std::vector<std::uint8_t> CheckingKey(FileSystem& files, const std::string& path,
                                      const std::string& text, char separator) {
  if (text.find("PRIVATE KEY-----") != std::string::npos) {
    const std::string beside = PublicKeyBeside(files, path, separator);
    throw UsageError("--key " + path + " is a private key; --key takes the public key clients "
                     "are built with" +
                     (beside.empty() ? std::string(" (publisher-public.pem, made beside it by "
                                                   "tuvelu-release keygen)")
                                     : ": --key " + beside) +
                     ". Keep the private key for pack --sign alone");
  }
  const std::optional<std::vector<std::uint8_t>> der = PemToDer(text, "PUBLIC KEY");
  if (!der || !P256PublicPointOf(*der)) {
    throw UsageError("--key " + path + " is not a PEM public key of an ECDSA P-256 key pair "
                     "(BEGIN PUBLIC KEY, as tuvelu-release keygen writes publisher-public.pem)");
  }
  return *der;
}

namespace {

// The folders of a path, from its root, with "." and ".." taken away; a
// relative path is taken from the current folder.
std::vector<std::string> PathComponents(const std::string& path, char separator) {
  const auto is_separator = [&](char c) { return c == '/' || c == separator; };
  std::string absolute = path;
  const bool rooted = (!path.empty() && is_separator(path.front())) ||
                      (path.size() > 1 && path[1] == ':');
  if (!rooted) {
    std::error_code error;
    const std::u8string current = std::filesystem::current_path(error).u8string();
    absolute = std::string(current.begin(), current.end()) + separator + path;
  }
  std::vector<std::string> components;
  std::string component;
  for (std::size_t i = 0; i <= absolute.size(); ++i) {
    if (i < absolute.size() && !is_separator(absolute[i])) {
      component += absolute[i];
      continue;
    }
    if (component == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    component.clear();
  }
  return components;
}

}  // namespace

bool IsInside(const std::string& inner, const std::string& outer, char separator) {
  const std::vector<std::string> a = PathComponents(inner, separator);
  const std::vector<std::string> b = PathComponents(outer, separator);
  if (a.size() < b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Windows compares names without regard to case.
    if (separator == '\\' ? !SameFileName(a[i], b[i]) : a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace tuvelu::release
