/*
 * Computes SHA-256 incrementally through OpenSSL's EVP interface, with the OpenSSL context hidden
 * behind a private Context held by unique_ptr. Bytes are fed with add, digest finishes a copy so
 * feeding may go on, reset starts the same context over, and of hashes one buffer in a single
 * call.
 */
#include "transfer/Sha256.h"

#include <openssl/evp.h>

#include <new>

struct Sha256::Context {
    EVP_MD_CTX* ctx = nullptr;

    Context()
        : ctx(EVP_MD_CTX_new())
    {
        // A context that cannot be created or set up is freed and reported as bad_alloc, so a
        // constructed Context always holds a ready SHA-256 state.
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(ctx);
            throw std::bad_alloc();
        }
    }
    ~Context() { EVP_MD_CTX_free(ctx); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

Sha256::Sha256()
    : m_context(std::make_unique<Context>())
{ }

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::add(QByteArrayView bytes)
{
    // SHA-256 over memory cannot fail once the context is set up.
    if (!bytes.isEmpty())
        EVP_DigestUpdate(m_context->ctx, bytes.data(), static_cast<size_t>(bytes.size()));
}

QByteArray Sha256::digest() const
{
    // Finishing ends a context, so a copy is finished and this one goes on.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, m_context->ctx) != 1) {
        EVP_MD_CTX_free(copy);
        throw std::bad_alloc();
    }
    // The buffer starts at the largest digest size and is cut to the length OpenSSL reports, 32
    // bytes for SHA-256.
    QByteArray out(EVP_MAX_MD_SIZE, '\0');
    unsigned int size = 0;
    EVP_DigestFinal_ex(copy, reinterpret_cast<unsigned char*>(out.data()), &size);
    EVP_MD_CTX_free(copy);
    out.truncate(static_cast<qsizetype>(size));
    return out;
}

void Sha256::reset()
{
    EVP_DigestInit_ex(m_context->ctx, EVP_sha256(), nullptr);
}

QByteArray Sha256::of(QByteArrayView bytes)
{
    Sha256 hash;
    hash.add(bytes);
    return hash.digest();
}
