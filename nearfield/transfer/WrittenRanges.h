#pragma once

#include "nearfield/core/TransferSizes_p.h"

#include <QtGlobal>

#include <map>

namespace Nearfield {

// The parts of one download written so far, as disjoint byte ranges, so that it counts as
// complete only once every byte from 0 to its length is there, in whatever order the blocks
// came. Used on the writer's worker only.
class WrittenRanges
{
public:
    // Disjoint ranges kept at most; a peer scattering tiny blocks would otherwise grow them.
    static constexpr int maxRanges = Counts::WrittenRangesPerDownload;

    // A continued download has its first writtenPrefix bytes already.
    explicit WrittenRanges(qint64 writtenPrefix = 0);

    // Adds [begin, end); false when that leaves more than maxRanges ranges.
    bool add(qint64 begin, qint64 end);
    // The end of what is written without a gap from offset 0.
    qint64 contiguousEnd() const;
    int rangeCount() const { return int(ranges.size()); }

private:
    // begin -> end
    std::map<qint64, qint64> ranges;
};

} // namespace Nearfield
