#pragma once

// Known-answer vectors for ECDSA P-256 with SHA-256, made with openssl:
//   openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem
//   openssl pkey -in key.pem -pubout
//   openssl dgst -sha256 -sign key.pem -out message.sig message
// TEST-ONLY keys: published here, never a publisher's key.

namespace tuvelu::test_vectors {

inline constexpr char kPrivateKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgSad0FTOR8f7czD8e\n"
    "W9fLYRKpDZ4AYKAUNj7Ld/E17EahRANCAAR2waVvyrqkdyr2IWEXr2qb1HRYdJmW\n"
    "jJhSx9WyrsuuqEIjVSP1okaUGHxj/JXHaLWDH4t/R+vSuljVEhaAnaPe\n"
    "-----END PRIVATE KEY-----\n";

inline constexpr char kPublicKeyPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEdsGlb8q6pHcq9iFhF69qm9R0WHSZ\n"
    "loyYUsfVsq7LrqhCI1Uj9aJGlBh8Y/yVx2i1gx+Lf0fr0rpY1RIWgJ2j3g==\n"
    "-----END PUBLIC KEY-----\n";

// A key pair of no one else: its signatures must not verify with the key above.
inline constexpr char kOtherPrivateKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg5MizSQsmN7DmDFTY\n"
    "XhLBfS3jSBOVgYdj0veMfH+Dls+hRANCAAQ0W6ieskcPZNSqfwc4KEBjMBAUTOOV\n"
    "dJujicCBPN0EPSpHQvhn/MZy72dhu62Z7c2OioFTGDIrJkrmhs800FCs\n"
    "-----END PRIVATE KEY-----\n";

inline constexpr char kOtherPublicKeyPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAENFuonrJHD2TUqn8HOChAYzAQFEzj\n"
    "lXSbo4nAgTzdBD0qR0L4Z/zGcu9nYbutme3NjoqBUxgyKyZK5obPNNBQrA==\n"
    "-----END PUBLIC KEY-----\n";

inline constexpr char kMessage[] = "tuvelu known-answer message\n";
inline constexpr char kMessageSha256Hex[] = "27ac5e2db94af555b2e70c0704db57dc8b1f8c88f98f916919e8f4adc7ed4ad8";
// openssl's DER signature of kMessage with kPrivateKeyPem.
inline constexpr char kSignatureDerHex[] =
    "3045022007cca4531cf59750a44071cfb22ee59f70f0111b3acb0fc55b948ec8b48c064e022100d2316c71fe13a7df93a876f590d4318bb3c74bea063cfe23ff012fa5c0f3512b";

}  // namespace tuvelu::test_vectors
