// A file offer of any content from a link peer, and paths of any content,
// through the offer decoder and the receiving folder: an offer that decodes
// encodes back to exactly its bytes and names only safe paths, and placing
// its entries (or any path at all) creates nothing but folders and ".part"
// files inside the receiving folder, never a link, never anything beside it.

#include "tests/fuzz/FuzzSupport.h"
#include "transfer/SafeNames.h"
#include "transfer/Sha256.h"
#include "transfer/TransferMessages.h"

#include <QDirIterator>

#include <sys/stat.h>

#include <cstdint>

namespace {

// Entries placed per input: enough for trees, few enough to stay fast.
constexpr int kMaxPlaced = 64;

// Checks what one placement gave: a safe relative path, which really is a
// folder or a regular file (no link) below the receiving folder.
void checkPlaced(const QString& root, const QByteArray& placed, bool isFolder)
{
    FUZZ_CHECK(offeredPathProblem(placed) == NameProblem::None);
    struct stat st = {};
    const QByteArray full = QFile::encodeName(root) + '/' + placed + (isFolder ? "" : ".part");
    FUZZ_CHECK(::lstat(full.constData(), &st) == 0);
    FUZZ_CHECK(isFolder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

// Nothing but "in" beside the receiving folder, and no link inside it.
void checkTree(const QString& caseFolder)
{
    FUZZ_CHECK(QDir(caseFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
               == QStringList{QStringLiteral("in")});
    QDirIterator it(caseFolder + QStringLiteral("/in"),
                    QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        struct stat st = {};
        FUZZ_CHECK(::lstat(QFile::encodeName(it.next()).constData(), &st) == 0);
        FUZZ_CHECK(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
    }
}

void placeOffer(ReceiveFolder& folder, const TransferOffer& offer)
{
    int placed = 0;
    for (const OfferEntry& entry : offer.entries) {
        if (++placed > kMaxPlaced)
            break;
        QString error;
        if (entry.kind == EntryKind::Folder) {
            if (const std::optional<QByteArray> place = folder.placeFolder(entry.path, &error))
                checkPlaced(folder.path(), *place, true);
            else
                FUZZ_CHECK(!error.isEmpty());
            continue;
        }
        std::optional<PartFile> part = folder.placeFile(entry.path, entry.size, entry.sha256, &error);
        if (!part) {
            FUZZ_CHECK(!error.isEmpty());
            continue;
        }
        checkPlaced(folder.path(), part->placedPath(), false);
        // An empty file is complete at once: only the offered hash names it.
        if (entry.size == 0)
            FUZZ_CHECK(part->finish(false) == (entry.sha256 == Sha256::of(QByteArrayView())));
    }
}

// Any paths at all, straight to the receiving folder: a refused path
// creates nothing; an accepted one is placed safely.
void placePaths(ReceiveFolder& folder, const QByteArray& bytes)
{
    const QList<QByteArray> paths = bytes.split('\n');
    int placed = 0;
    for (const QByteArray& path : paths) {
        if (++placed > kMaxPlaced)
            break;
        const bool asFolder = !path.isEmpty() && (static_cast<std::uint8_t>(path.back()) & 1) != 0;
        const bool safe = offeredPathProblem(path) == NameProblem::None;
        QString error;
        if (asFolder) {
            const std::optional<QByteArray> place = folder.placeFolder(path, &error);
            FUZZ_CHECK(safe || !place);
            if (place)
                checkPlaced(folder.path(), *place, true);
        } else {
            const std::optional<PartFile> part = folder.placeFile(path, 1, Sha256::of("x"), &error);
            FUZZ_CHECK(safe || !part);
            if (part)
                checkPlaced(folder.path(), part->placedPath(), false);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool rawPaths = (data[0] & 1) != 0;
    const QByteArray input(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));

    std::optional<TransferOffer> offer;
    if (!rawPaths) {
        QString error;
        offer = decodeOffer(input, &error);
        if (!offer) {
            FUZZ_CHECK(!error.isEmpty());
            return 0;
        }
        FUZZ_CHECK(encodeOffer(*offer) == input);
        FUZZ_CHECK(!offer->entries.isEmpty() && offer->entries.size() <= kMaxOfferEntries);
        for (const OfferEntry& entry : offer->entries)
            FUZZ_CHECK(offeredPathProblem(entry.path) == NameProblem::None);
    }

    const QString caseFolder = fuzzFolder().filePath(QStringLiteral("case"));
    FUZZ_CHECK(QDir().mkpath(caseFolder + QStringLiteral("/in")));
    {
        QString error;
        const std::unique_ptr<ReceiveFolder> folder = ReceiveFolder::open(caseFolder + QStringLiteral("/in"), &error);
        FUZZ_CHECK(folder != nullptr);
        if (offer)
            placeOffer(*folder, *offer);
        else
            placePaths(*folder, input);
    }
    checkTree(caseFolder);
    FUZZ_CHECK(QDir(caseFolder).removeRecursively());
    return 0;
}
