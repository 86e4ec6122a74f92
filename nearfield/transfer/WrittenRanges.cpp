#include "nearfield/transfer/WrittenRanges.h"

#include <algorithm>
#include <iterator>

namespace Nearfield {

WrittenRanges::WrittenRanges(qint64 writtenPrefix)
{
    if (writtenPrefix > 0)
        ranges.emplace(0, writtenPrefix);
}

bool WrittenRanges::add(qint64 begin, qint64 end)
{
    if (end <= begin)
        return true;
    auto it = ranges.upper_bound(begin);
    if (it != ranges.begin()) {
        const auto before = std::prev(it);
        if (before->second >= begin) {
            begin = before->first;
            end = std::max(end, before->second);
            it = ranges.erase(before);
        }
    }
    while (it != ranges.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = ranges.erase(it);
    }
    ranges.emplace(begin, end);
    return int(ranges.size()) <= maxRanges;
}

qint64 WrittenRanges::contiguousEnd() const
{
    if (ranges.empty() || ranges.begin()->first > 0)
        return 0;
    return ranges.begin()->second;
}

} // namespace Nearfield
