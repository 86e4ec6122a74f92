/*
 * Splits standard input into lines from one byte buffer, first for blocking callers and then,
 * after watch(), for callbacks driven by the event loop. Bytes enter through fill() and leave as
 * lines through takeLine(), whichever mode is in use, so input read ahead in the first mode is
 * delivered in the second. The end of input is remembered in m_ended, after which a last line
 * without a newline is handed over before the end is reported.
 */
#include "StdinReader.h"

#include <QTextStream>
#include <QTimer>

#include <cerrno>
#include <unistd.h>

StdinReader &StdinReader::instance()
{
    static StdinReader reader;
    return reader;
}

// Zero bytes and any error other than an interrupted call both end the input for good; a call
// interrupted by a signal is simply tried again.
bool StdinReader::fill()
{
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof(chunk));
        if (got > 0) {
            m_buffer.append(chunk, int(got));
            return true;
        }
        if (got < 0 && errno == EINTR)
            continue;
        m_ended = true;
        return false;
    }
}

bool StdinReader::takeLine(QString *line)
{
    for (;;) {
        const int end = m_buffer.indexOf('\n');
        if (end < 0) {
            // The oversized part is thrown away at once, and the flag remembers that its remainder
            // is still to come. It also keeps the message to one per line, however often the
            // buffer fills again.
            if (m_buffer.size() > kMaxLineBytes) {
                m_buffer.clear();
                if (!m_skippingLongLine)
                    QTextStream(stderr) << "nearfield-host: a line of standard input longer than " << kMaxLineBytes
                                        << " bytes was dropped" << Qt::endl;
                m_skippingLongLine = true;
            }
            return false;
        }
        const QByteArray bytes = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        // These bytes are only the tail of a dropped line, so they are discarded and the search
        // goes on with the next line.
        if (m_skippingLongLine) {
            m_skippingLongLine = false;
            continue;
        }
        *line = QString::fromUtf8(bytes);
        if (line->endsWith(QLatin1Char('\r')))
            line->chop(1);
        return true;
    }
}

bool StdinReader::readLine(QString *line)
{
    while (!takeLine(line)) {
        // m_ended is tested first so that no further read is tried after the end.
        if (m_ended || !fill()) {
            // A last line without its newline still counts.
            if (m_buffer.isEmpty() || m_skippingLongLine)
                return false;
            *line = QString::fromUtf8(m_buffer);
            m_buffer.clear();
            return true;
        }
    }
    return true;
}

void StdinReader::watch(QObject *context, std::function<void(const QString &)> onLine, std::function<void()> onEnd)
{
    m_onLine = std::move(onLine);
    m_onEnd = std::move(onEnd);
    if (!m_ended) {
        m_notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, context);
        QObject::connect(m_notifier, &QSocketNotifier::activated, context, [this] { onReadable(); });
    }
    // Lines the settings reader took in already, and an end it already met.
    QTimer::singleShot(0, context, [this] {
        // Runs from the event loop, not inside watch(), so the callbacks start only after watch()
        // has returned.
        QString line;
        while (takeLine(&line))
            m_onLine(line);
        // With "a\nb" buffered and the input ended, the loop above delivers "a"; this call then
        // delivers "b" and reports the end.
        if (m_ended)
            onReadable();
    });
}

void StdinReader::onReadable()
{
    if (!m_ended)
        fill();
    QString line;
    while (takeLine(&line))
        m_onLine(line);
    if (!m_ended)
        return;
    // At end of file the descriptor stays readable, so an enabled notifier would keep firing.
    // Deletion is deferred because this may be running inside its own signal.
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
    }
    if (!m_buffer.isEmpty() && !m_skippingLongLine)
        m_onLine(QString::fromUtf8(m_buffer));
    m_buffer.clear();
    if (m_onEnd) {
        // The callback is moved out and the member emptied before the call, so a second pass
        // through here cannot report the end again.
        const auto onEnd = std::move(m_onEnd);
        m_onEnd = nullptr;
        onEnd();
    }
}
