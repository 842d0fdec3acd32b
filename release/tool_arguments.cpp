#include "release/tool_arguments.h"

#include <algorithm>

#include "platform/key_encoding.h"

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

// The DER inside a PEM key file of at most 64 KiB; nullopt when it holds no
// such block.
std::optional<std::vector<std::uint8_t>> ReadPemFile(FileSystem& files, const std::string& path,
                                                     const char* label) {
  std::unique_ptr<ReadableFile> file = files.OpenRead(path);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(file->Size(), 65536)));
  bytes.resize(file->ReadAt(0, bytes));
  return PemToDer(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), label);
}

}  // namespace tuvelu::release
