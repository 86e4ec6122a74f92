#pragma once

#include "LibraryLog.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <algorithm>
#include <functional>
#include <mutex>

// Turns the library's lines on (LibraryLog.h) and collects every log line while it exists (one
// at a time per process). It passes the lines on to the handler it replaced, so Qt Test's
// ignoreMessage still works, except the library's own, which reach Qt Test's output only with
// NEARFIELD_TEST_LOG=1. Worker threads log too: the lines are guarded, and read as a copy.
class LogCapture
{
public:
    // onLine, when given, sees each line as it is logged, on the thread that logs it.
    using LineObserver = std::function<void(const char *category, const QString &message)>;

    explicit LogCapture(LineObserver onLine = {})
    {
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_observer = std::move(onLine);
        }
        s_previous = qInstallMessageHandler(&LogCapture::capture);
    }
    // Keeps and passes on only the lines that contain one of the needles: a flood's log lines
    // would otherwise cost more memory than the flood itself.
    explicit LogCapture(const QStringList &needles)
        : LogCapture(LineObserver())
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_needles = needles;
    }
    ~LogCapture()
    {
        qInstallMessageHandler(s_previous);
        std::lock_guard<std::mutex> lock(s_mutex);
        s_lines.clear();
        s_needles.clear();
        s_observer = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    void clear()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_lines.clear();
    }
    QStringList lines() const
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_lines;
    }
    bool contains(const QString &needle) const { return count(needle) > 0; }
    int count(const QString &needle) const
    {
        int found = 0;
        for (const QString &line : lines())
            found += line.contains(needle) ? 1 : 0;
        return found;
    }

private:
    static bool isLibraryLine(const QMessageLogContext &context)
    {
        return context.category
            && (qstrcmp(context.category, "meridel_nearfield") == 0 || qstrcmp(context.category, "meridel_discover") == 0);
    }
    static void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            if (!s_needles.isEmpty()
                && std::none_of(s_needles.begin(), s_needles.end(),
                                [&message](const QString &needle) { return message.contains(needle); }))
                return;
            s_lines.append(message);
            if (s_observer)
                s_observer(context.category, message);
        }
        // The library's lines reach Qt Test's output only when asked for (LibraryLog.h).
        if (s_previous && (!isLibraryLine(context) || LibraryLog::wanted()))
            s_previous(type, context, message);
    }

    LibraryLog::Scope m_libraryLog;

    static inline std::mutex s_mutex;
    static inline QStringList s_lines;
    static inline QStringList s_needles;
    static inline LineObserver s_observer;
    static inline QtMessageHandler s_previous = nullptr;
};
