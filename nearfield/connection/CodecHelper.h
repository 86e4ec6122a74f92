#pragma once

#include "nearfield/connection/TokenInfo.h"
#include "nearfield/core/NearfieldCodec_p.h"

#include <QByteArray>
#include <QMap>
#include <QMutex>
#include <QString>

#include <functional>

namespace Nearfield {

// The connection's current key and the cipher its codec id selects. setKey runs on the main
// thread while the send and parse threads pack, unpack and ask for validity; the mutex covers
// the key fields only, so a cipher never runs under it. The cipher keyed with the current key
// is kept between payloads: a caller takes it out under the mutex, runs it without, and puts
// it back unless the key changed meanwhile (a second caller meanwhile keys one of its own).
class CodecHelper
{
public:
    // Monotonic milliseconds; tests pass their own so key lifetimes pass in no time.
    using Clock = std::function<qint64()>;

    // The ciphers that work in place, each table for its direction.
    struct InPlaceTables
    {
        QMap<int, KeyedSplitDecipherMaker> decipher;
        QMap<int, KeyedInPlaceEncipherMaker> encipher;
    };

    CodecHelper(qint32 marginMs, QMap<int, KeyedCodecMaker> table, Clock clock = Clock(),
                InPlaceTables inPlace = InPlaceTables());

    void setKey(const TokenInfo &token);

    // False before any key and once expire minus the margin has passed since the key was
    // set; waits while another thread sets the key.
    bool isValid() const;
    // A key that lives no longer than the margin can never be valid.
    bool isLifetimeUsable(qint64 expireMs) const { return expireMs > m_marginMs; }
    qint32 marginMs() const { return m_marginMs; }

    // The key's time base plus the time since it was set; 0 before any key.
    qint64 receiveTime() const;

    // Runs the cipher of the current codec id; the output is cleared first.
    bool codec(const char *input, int length, QByteArray *output) const;
    // The split cipher of the current codec id, in place (KeyedSplitDecipher); -1 also when
    // there is none, which is left to codec to log.
    int decipherInPlace(char *head, int headLength, char *rest, int restLength) const;
    // The in-place encrypting cipher of the current codec id (KeyedInPlaceEncipher); -1 also
    // when there is none, which is logged.
    int encipherInPlace(char *data, int length, int capacity) const;

private:
    qint64 elapsedLocked() const;
    // Takes the kept cipher out of cache (or keys one from table), runs it with run and puts
    // it back unless the key changed meanwhile; failed when no cipher could be keyed.
    template<typename Keyed, typename Maker, typename Result, typename Run>
    Result runKeyed(Keyed &cache, const QMap<int, Maker> &table, bool logMissing, Result failed, Run &&run) const;

    mutable QMutex m_mutex;
    QString m_key;
    qint32 m_codecId = 0;
    qint64 m_expireMs = 0;
    qint64 m_timeBaseMs = 0;
    bool m_started = false;
    qint64 m_startedAtMs = 0;
    // The cipher keyed for m_key and m_codecId, while no caller holds it; each setKey counts
    // one generation, so a cipher keyed before it is never put back.
    mutable KeyedCodec m_keyed;
    mutable KeyedSplitDecipher m_keyedSplit;
    mutable KeyedInPlaceEncipher m_keyedInPlace;
    quint64 m_generation = 0;
    const qint32 m_marginMs;
    // Filled here and only read afterwards, so it needs no lock.
    const QMap<int, KeyedCodecMaker> m_table;
    const InPlaceTables m_inPlace;
    const Clock m_clock;
};

} // namespace Nearfield
