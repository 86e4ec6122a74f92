#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects every log line while it exists (one at a time per process) and passes the lines on
// to the handler it replaced.
class LogCapture
{
public:
    LogCapture() { s_previous = qInstallMessageHandler(&LogCapture::capture); }
    ~LogCapture()
    {
        qInstallMessageHandler(s_previous);
        s_lines.clear();
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    void clear() { s_lines.clear(); }
    const QStringList &lines() const { return s_lines; }
    int count(const QString &needle) const
    {
        int found = 0;
        for (const QString &line : s_lines)
            found += line.contains(needle) ? 1 : 0;
        return found;
    }

private:
    static void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        s_lines.append(message);
        if (s_previous)
            s_previous(type, context, message);
    }

    static inline QStringList s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};
