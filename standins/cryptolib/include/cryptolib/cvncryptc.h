/*
 * cvncryptc: the cryptography library the product loads by name
 * ("cvncryptc.so"), built on OpenSSL 3 libcrypto.
 *
 * Every function has C linkage; callers resolve them by name with dlsym.
 * Unless a function says otherwise it returns 0 (CVC_OK) on success and one of
 * the CVC_E_* codes below on failure. Failures are also reported through the
 * logger callback (cvc_LIB_set_logger_cb).
 *
 * Frozen choices
 * --------------
 * Text and sizes
 *   - Lengths and capacities are uint32_t byte counts. Wherever a function
 *     takes an output buffer with an in/out length, the length holds the
 *     buffer's capacity on entry and the number of bytes written on return.
 *     A capacity that is too small fails with CVC_E_TOO_SMALL, writes nothing,
 *     leaves the handle's state untouched and sets the length to the size
 *     needed.
 *   - Wide paths are wchar_t text (UTF-32 on this platform) with a length in
 *     characters; key file names are UTF-8 text terminated by a zero byte.
 *
 * Resource lists and the library context
 *   - The three lists are owned by the library. Each getter resets its list to
 *     its defaults (no keystore path, no signature file, user role) and
 *     returns it; the setters change the list, cvc_LIB_load copies it into a
 *     new context, so later changes to the list do not reach loaded contexts.
 *   - The two FIPS lists run known-answer self-tests of SHA-1, SHA-256,
 *     AES-128 and RSA at load and refuse to load (CVC_E_SELF_TEST) on a
 *     mismatch. (The OpenSSL of this platform ships no validated FIPS module;
 *     the lists select the same algorithms as the default list.)
 *   - Role: with a FIPS list, creating or importing asymmetric keys and
 *     writing or deleting key files need the officer role
 *     (cvc_LIB_set_officer_role), else CVC_E_REFUSED. The default list needs
 *     no role for anything.
 *   - The user signature file path is recorded; a single space means "none".
 *     This library does not check the program's own signature.
 *   - cvc_LIB_unload refuses (CVC_E_REFUSED) while cipher, signature, digest
 *     or key handles of the context are alive; the context stays usable.
 *   - Handles of one context may be used from different threads as long as
 *     each handle is used by one thread at a time.
 *
 * Digests (cvc_DIGEST_*)
 *   - Id 3 SHA-1 (20 bytes), id 4 SHA-256 (32 bytes).
 *   - cvc_DIGEST_buffer is a one-shot digest, independent of the streaming
 *     state of the handle; cvc_DIGEST_data_final ends the stream and resets
 *     the handle for a new one.
 *
 * Ciphers (cvc_CIPHER_*)
 *   - Id 9 RSA with RSAES-PKCS1-v1_5; id 7 the legacy symmetric cipher,
 *     three-key Triple-DES (24-byte key, 8-byte block); id 5 AES-128 (16-byte
 *     key, 16-byte block). Symmetric ciphers run in CBC mode with an all-zero
 *     IV and PKCS#7 padding unless padding is disabled.
 *   - Direction 1 encrypts, 2 decrypts; the two reserved arguments must be 0.
 *   - Symmetric handles: update calls stream one operation; the final call
 *     ends it and the handle starts a fresh operation (zero IV, padding on).
 *     cvc_CIPHER_disable_padding_for_symmetric_cipher applies to the current
 *     operation only. A *_buffer call is an update of the whole input followed
 *     by the final call.
 *   - RSA handles offer only the *_buffer calls (update and final give
 *     CVC_E_UNSUPPORTED). Encryption needs an RSA key (public or private),
 *     decryption a private one. The output of encryption is the modulus size;
 *     decryption needs room for the plaintext only.
 *   - cvc_CIPHER_get_info with CVC_INFO_BLOCK_SIZE (3): 8 for Triple-DES, 16
 *     for AES-128, the modulus size in bytes for RSA.
 *
 * Signatures (cvc_SIGN_*)
 *   - Kind 4: RSASSA-PKCS1-v1_5 with SHA-256 over the data; the signature has
 *     the modulus size (256 bytes for RSA-2048). Needs an RSA key.
 *   - Kind 3: a DSA signature over an already computed 20-byte SHA-1 digest,
 *     as DER SEQUENCE{INTEGER r, INTEGER s}. Needs a DSA key; data of another
 *     length is CVC_E_BAD_ARGUMENT.
 *   - A handle can be made from a public key; signing with it fails with
 *     CVC_E_BAD_KEY.
 *   - cvc_SIGN_verify_buffer returns 0 whenever the check could run and sets
 *     the status to 0 for a match and 1 for no match, also for malformed or
 *     wrong-length signatures.
 *
 * Keys (cvc_RKEY_*)
 *   - Format 103 with algorithm 108: RSA (2048 bits; 2048 to 8192 accepted).
 *     Format 104 with algorithm 107: DSA-1024 with a 160-bit q. Other pairs
 *     are CVC_E_UNSUPPORTED. Symmetric keys report format 102.
 *   - cvc_RKEY_asym_import takes DER: kind 105 public (SubjectPublicKeyInfo,
 *     or PKCS#1 RSAPublicKey), kind 106 private (PKCS#8 or the traditional
 *     form). A leading "RSA1" is skipped. A key of another algorithm, of a size
 *     other than the declared bits, with trailing bytes, or whose numbers fail
 *     the consistency check is CVC_E_BAD_KEY.
 *   - cvc_RKEY_sym_import takes the raw key bytes: 24 for cipher 7, 16 for
 *     cipher 5.
 *   - cvc_RKEY_get_info: 303 bits (uint32_t*), 305 format (int32_t*), 301 the
 *     key bytes into an item (cvc_item*): SubjectPublicKeyInfo DER for a
 *     public key, PKCS#8 DER for a private key, the raw bytes for a symmetric
 *     key.
 *   - Key files live in the keystore folder only. A name must not be empty,
 *     start with '.', contain '/', '\\' or "..", or exceed 240 bytes
 *     (CVC_E_BAD_ARGUMENT). Files are written atomically (temporary file,
 *     fsync, rename) with mode 0600; the keystore folder is created 0700.
 *     A key file carries a SHA-256 check of its content; a damaged file is
 *     CVC_E_BAD_KEY.
 *   - Keys are loaded and saved only where no other user can change them: a
 *     keystore folder or key file that does not belong to the process's
 *     effective user, or that its group or others may write, is refused
 *     (CVC_E_REFUSED) by cvc_RKEY_from_persist, and such a folder by
 *     cvc_RKEY_to_persist.
 *   - The full consistency check of a key's numbers runs when the key is
 *     imported or generated; loading a key file checks its checksum and
 *     ownership, not the numbers again.
 *   - cvc_RKEY_persist_exists sets the status to 28 when the file exists and
 *     27 when it does not.
 *
 * Items (cvc_ITEM_*)
 *   - An item holds a copy of the data given to it; the copy is cleansed when
 *     replaced or freed. cvc_ITEM_get_data copies cvc_ITEM_get_len bytes.
 *
 * Test hook: when the environment variable VEXA_CRYPTOLIB_SELFTEST_FAULT
 * names an algorithm ("sha1", "sha256", "aes128" or "rsa") at load, that
 * self-test is fed a wrong expected answer.
 */
#ifndef CRYPTOLIB_CVNCRYPTC_H
#define CRYPTOLIB_CVNCRYPTC_H

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(CVNCRYPTC_BUILD)
#define CVC_API __attribute__((visibility("default")))
#else
#define CVC_API
#endif

/* Result codes. */
#define CVC_OK 0
#define CVC_E_BAD_ARGUMENT                                                                       \
  1                         /* null or invalid argument, wrong handle, wrong direction, bad name \
                             */
#define CVC_E_TOO_SMALL 2   /* output capacity too small; the in/out length holds the size needed */
#define CVC_E_UNSUPPORTED 3 /* unknown id, kind, format, algorithm or information selector */
#define CVC_E_NOT_FOUND 4   /* key file missing, or no keystore path was set */
#define CVC_E_REFUSED 5   /* role not permitted, handles still alive, or keystore open to others */
#define CVC_E_SELF_TEST 6 /* a known-answer self-test did not match */
#define CVC_E_IO 7        /* a key file could not be read or written */
#define CVC_E_BAD_KEY 8   /* key data invalid or unsuitable for the operation */
#define CVC_E_CRYPTO 9    /* the cryptographic operation failed (bad padding, data too long) */
#define CVC_E_INTERNAL 10 /* unexpected failure inside the library (memory) */

/* Identifiers. */
#define CVC_DIGEST_SHA1 3
#define CVC_DIGEST_SHA256 4

#define CVC_CIPHER_AES128 5
#define CVC_CIPHER_LEGACY_SYMMETRIC 7 /* three-key Triple-DES */
#define CVC_CIPHER_RSA_PKCS1 9

#define CVC_DIRECTION_ENCRYPT 1
#define CVC_DIRECTION_DECRYPT 2

#define CVC_INFO_BLOCK_SIZE 3  /* cvc_CIPHER_get_info */
#define CVC_INFO_DIGEST_SIZE 3 /* cvc_DIGEST_get_info */

#define CVC_SIGN_LEGACY 3 /* DSA over a SHA-1 digest, DER SEQUENCE{r, s} */
#define CVC_SIGN_FIPS 4   /* RSASSA-PKCS1-v1_5 with SHA-256 */

#define CVC_KEY_FORMAT_SYMMETRIC 102
#define CVC_KEY_FORMAT_RSA 103
#define CVC_KEY_FORMAT_DSA 104
#define CVC_KEY_KIND_PUBLIC 105
#define CVC_KEY_KIND_PRIVATE 106
#define CVC_KEY_ALG_DSA 107
#define CVC_KEY_ALG_RSA 108

#define CVC_KEYINFO_BYTES 301  /* out: cvc_item* */
#define CVC_KEYINFO_BITS 303   /* out: uint32_t* */
#define CVC_KEYINFO_FORMAT 305 /* out: int32_t* */

#define CVC_PERSIST_ABSENT 27
#define CVC_PERSIST_EXISTS 28

#define CVC_LOG_ERROR 1
#define CVC_LOG_INFO 2
#define CVC_LOG_WARNING 3
#define CVC_LOG_DEBUG 4

/* Opaque handles. */
typedef struct cvc_resource_list cvc_resource_list;
typedef struct cvc_lib_ctx cvc_lib_ctx;
typedef struct cvc_key cvc_key;
typedef struct cvc_item cvc_item;
typedef struct cvc_cipher cvc_cipher;
typedef struct cvc_sign cvc_sign;
typedef struct cvc_digest cvc_digest;

/* Logger: level 1-4 (CVC_LOG_*), printf-style format. The library passes
 * every text as the argument of a "%s" format. */
typedef void (*cvc_logger_cb)(int level, const char* format, ...);

/* Library. */
CVC_API int32_t cvc_LIB_set_logger_cb(cvc_logger_cb logger); /* null: no logging */
CVC_API cvc_resource_list* cvc_get_fips140_resource_list(void);
CVC_API cvc_resource_list* cvc_get_fips140_ssl_resource_list(void);
CVC_API cvc_resource_list* cvc_get_default_resource_list(void);
CVC_API int32_t cvc_LIB_set_keystore_path(cvc_resource_list* list, const wchar_t* path,
                                          uint32_t length);
CVC_API int32_t cvc_LIB_set_user_sigfile_path(cvc_resource_list* list, const wchar_t* path,
                                              uint32_t length);
CVC_API int32_t cvc_LIB_set_officer_role(cvc_resource_list* list);
CVC_API int32_t cvc_LIB_load(cvc_resource_list* list, cvc_lib_ctx** context);
CVC_API int32_t cvc_LIB_unload(cvc_lib_ctx* context);

/* Ciphers. */
CVC_API int32_t cvc_CIPHER_new(cvc_lib_ctx* context, cvc_key* key, int32_t cipher_id,
                               int32_t reserved1, int32_t reserved2, int32_t direction,
                               cvc_cipher** cipher);
CVC_API int32_t cvc_CIPHER_free(cvc_cipher* cipher);
CVC_API int32_t cvc_CIPHER_get_info(cvc_cipher* cipher, int32_t what, uint32_t* value);
CVC_API int32_t cvc_CIPHER_disable_padding_for_symmetric_cipher(cvc_cipher* cipher);
CVC_API int32_t cvc_CIPHER_encrypt_buffer(cvc_cipher* cipher, const void* input,
                                          uint32_t input_length, void* output,
                                          uint32_t* output_length);
CVC_API int32_t cvc_CIPHER_decrypt_buffer(cvc_cipher* cipher, const void* input,
                                          uint32_t input_length, void* output,
                                          uint32_t* output_length);
CVC_API int32_t cvc_CIPHER_encrypt_data_update(cvc_cipher* cipher, const void* input,
                                               uint32_t input_length, void* output,
                                               uint32_t* output_length);
CVC_API int32_t cvc_CIPHER_decrypt_data_update(cvc_cipher* cipher, const void* input,
                                               uint32_t input_length, void* output,
                                               uint32_t* output_length);
CVC_API int32_t cvc_CIPHER_encrypt_data_final(cvc_cipher* cipher, void* output,
                                              uint32_t* output_length);
CVC_API int32_t cvc_CIPHER_decrypt_data_final(cvc_cipher* cipher, void* output,
                                              uint32_t* output_length);

/* Signatures. */
CVC_API int32_t cvc_SIGN_new(cvc_lib_ctx* context, cvc_key* key, int32_t kind, cvc_sign** sign);
CVC_API int32_t cvc_SIGN_free(cvc_sign* sign);
CVC_API int32_t cvc_SIGN_sign_buffer(cvc_sign* sign, const void* data, uint32_t data_length,
                                     void* signature, uint32_t* signature_length);
CVC_API int32_t cvc_SIGN_verify_buffer(cvc_sign* sign, const void* data, uint32_t data_length,
                                       const void* signature, uint32_t signature_length,
                                       int32_t* status);

/* Digests. */
CVC_API int32_t cvc_DIGEST_new(cvc_lib_ctx* context, int32_t digest_id, cvc_digest** digest);
CVC_API int32_t cvc_DIGEST_free(cvc_digest* digest);
CVC_API int32_t cvc_DIGEST_get_info(cvc_digest* digest, int32_t what, uint32_t* value);
CVC_API int32_t cvc_DIGEST_buffer(cvc_digest* digest, const void* data, uint32_t data_length,
                                  void* output, uint32_t* output_length);
CVC_API int32_t cvc_DIGEST_data_update(cvc_digest* digest, const void* data, uint32_t data_length);
CVC_API int32_t cvc_DIGEST_data_final(cvc_digest* digest, void* output, uint32_t* output_length);

/* Keys. */
CVC_API int32_t cvc_RKEY_from_persist(cvc_lib_ctx* context, const char* name, cvc_key** key);
CVC_API int32_t cvc_RKEY_to_persist(cvc_lib_ctx* context, cvc_key* key, const char* name);
CVC_API int32_t cvc_RKEY_persist_exists(cvc_lib_ctx* context, const char* name, int32_t* status);
CVC_API int32_t cvc_RKEY_destroy(cvc_lib_ctx* context, const char* name);
CVC_API int32_t cvc_RKEY_asym_new(cvc_lib_ctx* context, int32_t format, uint32_t bits,
                                  int32_t algorithm, cvc_key** public_key, cvc_key** private_key);
CVC_API int32_t cvc_RKEY_asym_import(cvc_lib_ctx* context, cvc_item* item, int32_t format,
                                     int32_t kind, uint32_t bits, int32_t algorithm, cvc_key** key);
CVC_API int32_t cvc_RKEY_sym_import(cvc_lib_ctx* context, cvc_item* item, int32_t cipher_id,
                                    cvc_key** key);
CVC_API int32_t cvc_RKEY_get_info(cvc_lib_ctx* context, cvc_key* key, int32_t what, void* value);
CVC_API int32_t cvc_RKEY_free(cvc_lib_ctx* context, cvc_key* key);

/* Items. */
CVC_API int32_t cvc_ITEM_new(cvc_item** item);
CVC_API int32_t cvc_ITEM_set_data(cvc_item* item, const void* data, uint32_t length);
CVC_API int32_t cvc_ITEM_get_len(cvc_item* item, uint32_t* length);
CVC_API int32_t cvc_ITEM_get_data(cvc_item* item, void* output);
CVC_API int32_t cvc_ITEM_free(cvc_item* item);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTOLIB_CVNCRYPTC_H */
