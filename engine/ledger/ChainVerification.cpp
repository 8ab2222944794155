// Verifying a ledger: each record's link and hash, its kept texts and
// payloads, its leaf in the tree, and the tree heads held elsewhere.
#include "ChainVerification.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <set>

#include "Merkle.h"
#include "consentry/engine/PolicyRules.h"

namespace consentry::engine {

// The walk is a static member because it writes straight into the Private of a
// ReceiptVerification, which the accessors below only read. verifyChain() is the way in.
struct CONSENTRY_ENGINE_NO_EXPORT ChainVerifier {
    static Status verify(ReceiptLedger& ledger, ReceiptVerification& verification, const std::string& head,
                         std::vector<TreeHead> witnessed);
};

// What a verification found. The defaults describe an empty chain in good order, and verify() goes
// back to them before it starts, so nothing of an earlier run is left. The counts include the
// record at which a walk stopped.
struct CONSENTRY_ENGINE_NO_EXPORT ReceiptVerification::Private {
    bool intact = true;
    std::size_t receipts = 0;
    std::size_t uses = 0;
    // How many different texts the ledger keeps, the label sets among them, whether or not a
    // receipt names them.
    std::size_t texts = 0;
    // The hash of the last record. It is set once the walk has ended without a failed record; a
    // walk that stops early leaves the starting value here.
    std::string head = std::string(64, '0');
    // The failed record's place among receipts and uses together, counted from 1. It stays 0 when
    // the problem is not tied to one record, as with a text kept under a hash it no longer has.
    std::size_t position = 0;
    std::string receiptId;
    std::string problem;
    std::vector<std::string> warnings;
    // The place of the first record whose hash is the head asked for; 0 when none was asked for or
    // none was met.
    std::size_t headPosition = 0;
    // Size and root as recomputed from the records walked, not as the store gives them. Both keep
    // their defaults when the ledger keeps no tree or a record failed.
    std::uint64_t treeSize = 0;
    std::string treeRoot;
    // How many of the heads held outside the store gave the same root as the records up to their
    // size.
    std::size_t headsProven = 0;
};

ReceiptVerification::ReceiptVerification() : d(std::make_unique<Private>()) {}
ReceiptVerification::ReceiptVerification(const ReceiptVerification& other) : d(std::make_unique<Private>(*other.d)) {}
// Copies the contents into the Private already held and does not replace it, so the reference
// verify() keeps to it outlives a reset.
ReceiptVerification& ReceiptVerification::operator=(const ReceiptVerification& other)
{
    *d = *other.d;
    return *this;
}
ReceiptVerification::~ReceiptVerification() = default;

// Means something only after verify() returned an ok Status: a walk that could not be read leaves
// the defaults, and those say true.
bool ReceiptVerification::intact() const
{
    return d->intact;
}
std::size_t ReceiptVerification::receipts() const
{
    return d->receipts;
}
std::size_t ReceiptVerification::uses() const
{
    return d->uses;
}
std::size_t ReceiptVerification::texts() const
{
    return d->texts;
}
const std::string& ReceiptVerification::head() const
{
    return d->head;
}
std::size_t ReceiptVerification::position() const
{
    return d->position;
}
const std::string& ReceiptVerification::receiptId() const
{
    return d->receiptId;
}
std::size_t ReceiptVerification::headPosition() const
{
    return d->headPosition;
}

const std::vector<std::string>& ReceiptVerification::warnings() const
{
    return d->warnings;
}
const std::string& ReceiptVerification::problem() const
{
    return d->problem;
}

std::uint64_t ReceiptVerification::treeSize() const
{
    return d->treeSize;
}
const std::string& ReceiptVerification::treeRoot() const
{
    return d->treeRoot;
}
std::size_t ReceiptVerification::headsProven() const
{
    return d->headsProven;
}

// Checks each record as the chain is walked, then what only the whole chain can show: the tree's
// size and root, unexplained gaps, kept texts no record names, a cut end, the head asked for. The
// first problem found is the one reported. A broken chain is a finding, returned as an ok Status
// with intact() false; a failed Status means that the records could not be read. `witnessed` is
// taken by value because it is sorted here.
Status ChainVerifier::verify(ReceiptLedger& ledger, ReceiptVerification& verification, const std::string& head,
                             std::vector<TreeHead> witnessed)
{
    verification = ReceiptVerification();
    ReceiptVerification::Private& result = *verification.d;
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<std::pair<std::string, std::string>> payloads;
    std::map<std::string, bool> kept;  // SHA-256 -> whether the bytes kept under it still have it
    std::map<std::string, bool> keptPayloads;
    std::set<std::string> named;
    std::set<std::string> namedPayloads;
    // The hash the next record must name as its previous one. It starts as the head of an empty
    // chain, which is what the first record has to be chained to.
    std::string previous = result.head;
    std::string previousTime;
    // Times of one format (UTC, to the millisecond) order as text does.
    const std::string now =
        recordTime(std::chrono::system_clock::now() + std::chrono::milliseconds(futureToleranceMilliseconds));
    // A clock that ran wrong for long would warn at every record: the first
    // ones are said, and how many more.
    constexpr std::size_t mostWarnings = 100;
    std::size_t unsaid = 0;
    // A warning leaves `intact` alone: a clock that ran wrong puts a time in doubt, not the chain.
    const auto warn = [&](std::string warning) {
        if (result.warnings.size() < mostWarnings) {
            result.warnings.push_back(std::move(warning));
        } else {
            ++unsaid;
        }
    };
    // Places in the chain that hold no record, each before the record at
    // `position`: what a pruning dropped, which a later pruning must account
    // for exactly, or what was removed.
    struct Gap {
        // Both ends are missing places, so 5 to 7 stands for three records.
        std::int64_t from;
        std::int64_t to;
        std::size_t position;
        std::string where;
        bool receipt;
        std::string receiptId;
    };
    // What the record before was, for the warnings.
    std::string previousKind = "receipt";
    // In the chain's order, so that a pruning can take the gaps it explains from the front. What
    // is left after the walk was explained by nothing.
    std::deque<Gap> gaps;
    // The last place number seen. Starting at 0 makes a chain whose first record is number 3 begin
    // with a gap from 1 to 2.
    std::int64_t lastNumber = 0;
    // How far earlier prunings reach. The next one may not reach less far, and places up to here
    // are not counted for it again.
    std::int64_t prunedUpTo = 0;
    bool textsChecked = false;
    // The tree, when the ledger keeps one: each record's leaf is recomputed
    // from the record and compared with the leaf stored at its place, and
    // the recomputed tree's root with every head held outside the store.
    // Nothing a record says (a pruning, a gap) explains a leaf away.
    RecordTree* const tree = ledger.tree();
    std::uint64_t storedSize = 0;
    std::string storedRoot;
    const bool treeKept = tree != nullptr && tree->readTreeHead(storedSize, storedRoot).ok();
    tlog::CompactRange recomputed;
    std::vector<std::string> storedLeaves;
    std::uint64_t storedFrom = 0;
    // checkHeadsAtSize() goes through the heads with one index that never turns back, so they must
    // stand in order of size.
    std::sort(witnessed.begin(), witnessed.end(), [](const TreeHead& a, const TreeHead& b) { return a.size < b.size; });
    std::size_t nextHead = 0;
    std::string treeProblem;
    // Called whenever the recomputed tree has reached a new size; it compares the heads of exactly
    // that size. With heads of 3, 3 and 7 records, the third append checks the first two and
    // leaves `nextHead` at the one of 7. A false return leaves the reason in `treeProblem`.
    const auto checkHeadsAtSize = [&] {
        for (; nextHead < witnessed.size() && witnessed[nextHead].size == recomputed.size(); ++nextHead) {
            if (recomputed.root() != witnessed[nextHead].root) {
                treeProblem = "the store contradicts the checkpoint of " + std::to_string(witnessed[nextHead].size) +
                              " record(s) from " + witnessed[nextHead].source +
                              ": its first records give another root (records up to there were removed, changed"
                              " or put in, or the whole store was made anew)";
                return false;
            }
            ++result.headsProven;
        }
        return true;
    };
    // Heads of size 0 have to be settled before the first append. Otherwise `nextHead` would stay
    // on one of them and no larger head would ever be compared.
    if (!checkHeadsAtSize()) {
        result.intact = false;
        result.problem = treeProblem;
        return Status();
    }
    // Rehashes what is kept and notes whether it still matches its key. The records are then
    // checked against these results by lookup alone.
    const auto checkKept = [&] {
        // Each kept text is hashed once, however many receipts show it.
        for (const auto& [sha256, bytes] : texts) {
            kept[sha256] = ConsentReceipt::sha256Hex(bytes) == sha256;
        }
        for (const auto& [sha256, bytes] : payloads) {
            keptPayloads[sha256] = ConsentReceipt::sha256Hex(bytes) == sha256;
        }
        result.texts = kept.size();
        textsChecked = true;
    };
    // The records come one at a time, in the order of the chain, and are
    // not kept: a history of any length is walked in bounded memory.
    const Status read = ledger.walkChain(
        texts, payloads, [&](std::int64_t number, const ConsentReceipt* receipt, const ConsentUse* use) {
            // `texts` and `payloads` are filled by walkChain() itself, so they can be hashed at
            // the first record at the earliest, and must be before that record's text is looked
            // up.
            if (!textsChecked) {
                checkKept();
            }
            // `position` counts within the record's own kind and `place` over both. In a chain of
            // receipt, use, receipt, the last has position 2 and place 3.
            const std::size_t position = receipt != nullptr ? ++result.receipts : ++result.uses;
            const std::size_t place = result.receipts + result.uses;
            const std::string& time = receipt != nullptr ? receipt->time : use->time;
            const std::string& previousHash = receipt != nullptr ? receipt->previousHash : use->previousHash;
            const std::string& recordHash = receipt != nullptr ? receipt->recordHash : use->recordHash;
            // Said only when something is said of the record: a million
            // records walked build no million names.
            const auto where = [&] {
                return receipt != nullptr
                           ? "receipt " + std::to_string(position) + " (" + receipt->receiptId + ")"
                           : (use->isPruning()     ? "pruning "
                              : use->isPrunedUse() ? "pruned use "
                                                   : "use ") +
                                 std::to_string(position) + " (" + use->time +
                                 (use->isPruning() || use->isPrunedUse() ? std::string() : ", " + use->policyName) +
                                 ")";
            };
            // Records the failure and leaves stopping the walk to the end of the visitor. A
            // receipt is named through `receiptId`; a use has no such field in the result, so its
            // name goes in front of the message.
            const auto fail = [&](std::string problem) {
                result.intact = false;
                result.position = place;
                result.receiptId = receipt != nullptr ? receipt->receiptId : std::string();
                result.problem = (receipt != nullptr ? std::string() : where() + ": ") + std::move(problem);
            };
            if (!previousTime.empty() && !time.empty() && time < previousTime) {
                warn(where() + " is dated " + time + ", before the " + previousKind + " chained before it (" +
                     previousTime + "): a clock went back, or ran ahead before");
            }
            if (time > now) {
                warn(where() + " is dated " + time + ", in the future");
            }
            const bool afterGap = number > lastNumber + 1;
            // After number 4, a record numbered 8 leaves the gap 5 to 7. It is only noted here,
            // because a pruning further on may still account for it.
            if (afterGap) {
                gaps.push_back(Gap{lastNumber + 1, number - 1, place, where(), receipt != nullptr,
                                   receipt != nullptr ? receipt->receiptId : std::string()});
            }
            // A record numbered 0 has no place of its own. It opens no gap and must not set the
            // count back, or the next numbered record would seem to follow a long gap.
            if (number != 0) {
                lastNumber = number;
            }
            const auto keptFor = [&](const std::string& sha256) {
                const auto found = kept.find(sha256);
                return found == kept.end() ? 0 : found->second ? 1 : 2;  // 0 not kept, 1 intact, 2 changed
            };
            // The checks below form one chain of else-if, so a record gets one reason: first its
            // link, then its own hash, then the texts it names. The canonical form is also what
            // its leaf hashes further down.
            const std::string canonical = receipt != nullptr ? receipt->canonicalRecord() : use->canonicalRecord();
            // After a gap the record before it is gone: a pruning accounts
            // for it, or the end of the walk says what was removed.
            if (previousHash != previous && !afterGap) {
                fail(std::string("the ") + (receipt != nullptr ? "receipt" : "record") +
                     " before it is not the one it was chained to (removed, reordered or inserted)");
            } else if (ConsentReceipt::sha256Hex(canonical) != recordHash) {
                fail("its fields were changed since it was recorded");
            } else if (receipt != nullptr && receipt->recordVersion >= 3 && !receipt->textSha256.empty() &&
                       keptFor(receipt->textSha256) != 1) {
                // Reached for receipts of version 3 and later that name a text. The message tells
                // a text that is gone from one whose bytes no longer give its hash.
                fail(keptFor(receipt->textSha256) == 0 ? "the consent text it was answered on is no longer kept"
                                                       : "the consent text kept for it was changed");
            } else if (receipt != nullptr && receipt->recordVersion >= 5 && !receipt->labelsSha256.empty() &&
                       keptFor(receipt->labelsSha256) != 1) {
                fail(keptFor(receipt->labelsSha256) == 0 ? "the labels its choices were shown with are no longer kept"
                                                         : "the labels kept for it were changed");
            } else if (use != nullptr && use->isPruning() && (!treeKept || use->recordVersion < 2)) {
                // Exactly the places it dropped are missing up to where it
                // dropped them: anything else missing there was removed.
                std::uint64_t missing = 0;
                // Takes the missing places up to `droppedUpTo` off the front of the gaps. With
                // gaps 3 to 5 and 8 to 9 and a pruning up to 8, the first gives 3 and is removed,
                // the second gives 1 and shrinks to 9 alone, so `missing` is 4. The place left
                // over waits for a later pruning or is reported after the walk.
                while (!gaps.empty() && gaps.front().from <= use->droppedUpTo) {
                    Gap& gap = gaps.front();
                    const std::int64_t to = std::min(gap.to, use->droppedUpTo);
                    missing += static_cast<std::uint64_t>(to - std::max(gap.from, prunedUpTo + 1) + 1);
                    if (to == gap.to) {
                        gaps.pop_front();
                    } else {
                        gap.from = to + 1;
                    }
                }
                // A pruning can drop only what came before it and may not reach back behind an
                // earlier one. The tests on its own number are passed over when it is 0, since it
                // then has no place to compare with.
                if (use->droppedUpTo < prunedUpTo || (number != 0 && use->droppedUpTo >= number)) {
                    fail("it says it dropped uses up to place " + std::to_string(use->droppedUpTo) +
                         ", which is not between the pruning before it and itself");
                } else if (number != 0 && missing != use->dropped) {
                    // More places missing than it says it dropped, or fewer, are both failures: a
                    // pruning that dropped 3 explains neither 4 missing records nor 2.
                    fail("it dropped " + std::to_string(use->dropped) + " use(s) up to place " +
                         std::to_string(use->droppedUpTo) + ", but " + std::to_string(missing) +
                         " record(s) are missing there: " +
                         (missing > use->dropped ? "records it did not drop were removed"
                                                 : "records were put in the place of dropped ones"));
                }
                prunedUpTo = use->droppedUpTo;
            }
            // A record that has failed already is left out, so that the tree's message does not
            // replace the first and more exact one.
            if (result.intact && treeKept) {
                const std::string leaf = tlog::leafHash(canonical);
                const std::uint64_t index = recomputed.size();
                // Stored leaves are read 256 at a time, which keeps the memory bounded: leaf 0
                // brings in 0 to 255, and leaf 256 the next lot. After a failed read the window is
                // empty, so this record is not compared by leaf and the next one tries the read
                // again.
                if (index >= storedFrom + storedLeaves.size()) {
                    storedFrom = index;
                    if (!tree->readLeaves(index, 256, storedLeaves).ok()) {
                        storedLeaves.clear();
                    }
                }
                // A record beyond the leaves read is not failed here, as it may have been appended
                // since; the sizes are compared after the walk.
                if (index - storedFrom < storedLeaves.size() && storedLeaves[index - storedFrom] != leaf) {
                    fail("it is not the record the tree holds at leaf " + std::to_string(index) +
                         ": a record before it was removed, or it was changed or put in");
                }
                // Appended after `index` was taken from the size, and before the heads are
                // checked: a head of size n covers the record that makes the tree n leaves large.
                recomputed.append(leaf);
                if (result.intact && !checkHeadsAtSize()) {
                    fail(treeProblem);
                }
            }
            if (!result.intact) {
                // Ends the walk at the first failed record; everything after it would be judged
                // against a link already known to be broken.
                return false;
            }
            // The first match is kept. It counts only for a record that passed every check above.
            if (!head.empty() && result.headPosition == 0 && recordHash == head) {
                result.headPosition = place;
            }
            if (receipt != nullptr) {
                named.insert(receipt->textSha256);
                named.insert(receipt->labelsSha256);
            } else if (!use->isPrunedUse() && !use->payloadSha256.empty()) {
                // A pruned use does not count as naming its payload, so a payload still kept when
                // no other use names it is reported after the walk.
                namedPayloads.insert(use->payloadSha256);
            }
            previous = recordHash;
            previousTime = time;
            previousKind = receipt != nullptr ? "receipt" : use->isPruning() ? "pruning" : "use";
            return true;
        });
    if (!read.ok()) {
        // Half a walk proves nothing, so its counts and warnings are dropped. What remains reads
        // as an intact, empty chain, which is why the caller must look at the Status first.
        verification = ReceiptVerification();
        return read;
    }
    if (unsaid > 0) {
        result.warnings.push_back("and " + std::to_string(unsaid) + " more warning(s) of the same kinds");
    }
    // With no record in the chain the visitor never ran. The kept texts are still hashed, so that
    // texts left behind without any receipt are found below.
    if (!textsChecked) {
        checkKept();
    }
    if (!result.intact) {
        return Status();
    }
    result.head = previous;
    const auto notIntact = [&](std::string problem) {
        result.intact = false;
        result.problem = std::move(problem);
    };
    if (treeKept) {
        result.treeSize = recomputed.size();
        result.treeRoot = recomputed.root();
        std::uint64_t sizeNow = 0;
        std::string rootNow;
        // The walk ended before this head's size was reached. As the heads are sorted, it is the
        // smallest one out of reach.
        if (nextHead < witnessed.size()) {
            const TreeHead& missing = witnessed[nextHead];
            notIntact("the checkpoint from " + missing.source + " holds " + std::to_string(missing.size) +
                      " record(s); the store holds " + std::to_string(recomputed.size()) +
                      ": records it held were removed");
            return Status();
        }
        // `storedSize` was read before the walk, so records appended meanwhile can only make the
        // walk longer. A shorter one has lost records.
        if (recomputed.size() < storedSize) {
            notIntact("the tree holds " + std::to_string(storedSize) + " leaves and the store " +
                      std::to_string(recomputed.size()) + " record(s): the newest records were removed");
            return Status();
        }
        // Roots can be compared only at the same size. If 10 leaves were stored at the start and
        // 12 records walked, this is passed over, and the head read again below must hold at least
        // 12.
        if (recomputed.size() == storedSize && recomputed.root() != storedRoot) {
            notIntact("the tree's stored nodes do not give the root its leaves give: the tree was changed");
            return Status();
        }
        // Records appended while the walk went on are the tree's as well.
        if (tree->readTreeHead(sizeNow, rootNow).ok() && sizeNow < recomputed.size()) {
            notIntact(std::to_string(recomputed.size() - sizeNow) +
                      " record(s) have no leaf in the tree: they were put in around the store");
            return Status();
        }
    }
    if (!gaps.empty()) {
        // The earliest gap is reported, at the record that follows it, since the missing ones have
        // no record to point to.
        const Gap& gap = gaps.front();
        result.intact = false;
        result.position = gap.position;
        result.receiptId = gap.receiptId;
        result.problem = std::string(gap.receipt ? "the receipt" : gap.where + ": the record") +
                         " before it is not the one it was chained to (removed, reordered or inserted): nothing is at"
                         " place " +
                         std::to_string(gap.from) +
                         (gap.to > gap.from ? " to " + std::to_string(gap.to) : std::string()) +
                         ", and no pruning dropped it";
        return Status();
    }
    // A kept text that no receipt names is checked as well; that it is kept
    // at all says that the receipts which showed it were removed.
    for (const auto& [sha256, intact] : kept) {
        if (!intact) {
            notIntact("the consent text kept under " + sha256 + " was changed");
            return Status();
        }
        // A receipt names its text and its labels alike, so either use keeps a text from being
        // reported here.
        if (named.count(sha256) == 0) {
            notIntact("the text kept under " + sha256 +
                      " is named by no receipt: the receipts that showed it were removed");
            return Status();
        }
    }
    for (const auto& [sha256, intact] : keptPayloads) {
        if (!intact) {
            notIntact("the payload kept under " + sha256 + " was changed");
            return Status();
        }
        if (namedPayloads.count(sha256) == 0) {
            notIntact("the payload kept under " + sha256 + " is named by no use: the uses that sent it were removed");
            return Status();
        }
    }
    // The chain cannot show a cut at its end; the ledger's numbers can.
    std::int64_t issued = 0;
    std::int64_t newest = 0;
    if (ledger.readNumbering(issued, newest).ok() && issued > newest) {
        notIntact("the newest " + std::to_string(issued - newest) +
                  " record(s) were removed: the ledger numbered records up to " + std::to_string(issued) +
                  ", and the newest it holds is number " + std::to_string(newest));
        return Status();
    }
    // The head of an empty chain belongs to no record, so it is not looked for. Any other head
    // asked for must have been met on the walk, at whatever place; the chain may have grown since.
    if (!head.empty() && head != std::string(64, '0') && result.headPosition == 0) {
        notIntact("the chain holds no record with the head " + head +
                  ": the records up to it were removed, or the chain was rebuilt (it ends at " + result.head +
                  " after " + std::to_string(result.receipts + result.uses) + " record(s))");
    }
    return Status();
}

// Hands `witnessed` on by value: the walk sorts its own copy and the caller's list keeps its
// order.
Status verifyChain(ReceiptLedger& ledger, ReceiptVerification& verification, const std::string& head,
                   const std::vector<TreeHead>& witnessed)
{
    return ChainVerifier::verify(ledger, verification, head, witnessed);
}

}  // namespace consentry::engine
