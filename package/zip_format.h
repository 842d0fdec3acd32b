#pragma once

// The ZIP format's record signatures, fixed sizes, flags and methods, as the
// reader and the writer both meet them.

#include <cstddef>
#include <cstdint>

namespace tuvelu::zip_format {

inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;

inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndRecordSize = 22;
// Where the end record holds the length of the comment that follows it.
inline constexpr std::size_t kEndRecordCommentLengthOffset = 20;
inline constexpr std::size_t kMaxCommentSize = 0xFFFF;
inline constexpr std::size_t kZip64LocatorSize = 20;

inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
inline constexpr std::uint16_t kFlagUtf8Name = 0x0800;
inline constexpr std::uint16_t kFlagMaskedLocalHeader = 0x2000;

// The entry's SHA-256 (of its uncompressed bytes), in the central directory
// only: a private extra field that every reader skips, as it skips any field
// it does not know. Its bytes in the file read "tu".
inline constexpr std::uint16_t kEntryDigestExtraId = 0x7574;
inline constexpr std::size_t kEntryDigestSize = 32;

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflated = 8;

// A 16-bit count or a 32-bit size or offset with every bit set says that the
// real value is in a ZIP64 record.
inline constexpr std::uint16_t kZip64Count = 0xFFFF;
inline constexpr std::uint32_t kZip64Value = 0xFFFFFFFF;

}  // namespace tuvelu::zip_format
