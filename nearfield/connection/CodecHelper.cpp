#include "nearfield/connection/CodecHelper.h"

#include "nearfield/core/NearfieldLog_p.h"

#include <QMutexLocker>

#include <chrono>
#include <utility>

namespace Nearfield {

namespace {

qint64 steadyClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

CodecHelper::CodecHelper(qint32 marginMs, QMap<int, KeyedCodecMaker> table, Clock clock, InPlaceTables inPlace)
    : m_marginMs(marginMs)
    , m_table(std::move(table))
    , m_inPlace(std::move(inPlace))
    , m_clock(clock ? std::move(clock) : Clock(steadyClockMs))
{
}

void CodecHelper::setKey(const TokenInfo &token)
{
    QMutexLocker locker(&m_mutex);
    m_key = token.secretKey;
    m_codecId = token.type;
    m_expireMs = token.expire;
    m_timeBaseMs = token.timestamp;
    m_startedAtMs = m_clock();
    m_started = true;
    m_keyed = KeyedCodec();
    m_keyedSplit = KeyedSplitDecipher();
    m_keyedInPlace = KeyedInPlaceEncipher();
    ++m_generation;
}

bool CodecHelper::isValid() const
{
    // Waits for a key being set: "not valid" starts an authentication round.
    QMutexLocker locker(&m_mutex);
    // Compared this way round so a hostile expiry near the 64-bit limits cannot overflow.
    return m_started && isLifetimeUsable(m_expireMs) && elapsedLocked() < m_expireMs - m_marginMs;
}

qint64 CodecHelper::receiveTime() const
{
    QMutexLocker locker(&m_mutex);
    if (!m_started)
        return 0;
    // Wraps instead of overflowing on an absurd issuer timestamp.
    return qint64(quint64(m_timeBaseMs) + quint64(elapsedLocked()));
}

template<typename Keyed, typename Maker, typename Result, typename Run>
Result CodecHelper::runKeyed(Keyed &cache, const QMap<int, Maker> &table, bool logMissing, Result failed,
                             Run &&run) const
{
    QString key;
    qint32 codecId = 0;
    quint64 generation = 0;
    Keyed keyed;
    {
        QMutexLocker locker(&m_mutex);
        key = m_key;
        codecId = m_codecId;
        generation = m_generation;
        std::swap(keyed, cache);
    }
    if (!keyed) {
        const auto found = table.constFind(codecId);
        if (found == table.constEnd() || !*found) {
            if (logMissing)
                NF_LOG(QStringLiteral("codec no find"));
            return failed;
        }
        keyed = (*found)(key);
        if (!keyed)
            return failed;
    }
    const Result done = run(keyed);
    QMutexLocker locker(&m_mutex);
    if (generation == m_generation && !cache)
        cache = std::move(keyed);
    return done;
}

bool CodecHelper::codec(const char *input, int length, QByteArray *output) const
{
    if (output)
        output->clear();
    return runKeyed(m_keyed, m_table, true, false,
                    [&](const KeyedCodec &keyed) { return keyed(input, length, output); });
}

int CodecHelper::decipherInPlace(char *head, int headLength, char *rest, int restLength) const
{
    return runKeyed(m_keyedSplit, m_inPlace.decipher, false, -1, [&](const KeyedSplitDecipher &keyed) {
        return keyed(head, headLength, rest, restLength);
    });
}

int CodecHelper::encipherInPlace(char *data, int length, int capacity) const
{
    return runKeyed(m_keyedInPlace, m_inPlace.encipher, true, -1,
                    [&](const KeyedInPlaceEncipher &keyed) { return keyed(data, length, capacity); });
}

qint64 CodecHelper::elapsedLocked() const
{
    return m_clock() - m_startedAtMs;
}

} // namespace Nearfield
