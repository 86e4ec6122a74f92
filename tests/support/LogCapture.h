#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <algorithm>

// Collects every log line while it exists (one at a time per process) and passes the lines on
// to the handler it replaced.
class LogCapture
{
public:
    LogCapture() { s_previous = qInstallMessageHandler(&LogCapture::capture); }
    // Keeps and passes on only the lines that contain one of the needles: a flood's log lines
    // would otherwise cost more memory than the flood itself.
    explicit LogCapture(const QStringList &needles)
        : LogCapture()
    {
        s_needles = needles;
    }
    ~LogCapture()
    {
        qInstallMessageHandler(s_previous);
        s_lines.clear();
        s_needles.clear();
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
        if (!s_needles.isEmpty()
            && std::none_of(s_needles.begin(), s_needles.end(),
                            [&message](const QString &needle) { return message.contains(needle); }))
            return;
        s_lines.append(message);
        if (s_previous)
            s_previous(type, context, message);
    }

    static inline QStringList s_lines;
    static inline QStringList s_needles;
    static inline QtMessageHandler s_previous = nullptr;
};
