#include "nearfield/core/CodeTables_p.h"
#include "nearfield/core/MaskToken_p.h"

#include <QtTest>

#include <climits>

using namespace Nearfield;

namespace {
using IntTable = int (*)(int);
}
Q_DECLARE_METATYPE(IntTable)

class tst_CodeTables : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void tables_data();
    void tables();
    void maskToken_data();
    void maskToken();
};

void tst_CodeTables::tables_data()
{
    QTest::addColumn<IntTable>("table");
    QTest::addColumn<int>("input");
    QTest::addColumn<int>("expected");
    const struct
    {
        const char *name;
        IntTable table;
        QList<QPair<int, int>> rows;
    } tables[] = {
        {"resultToAckCode", &resultToAckCode,
         {{-1, 1998}, {0, 0}, {3, 1007}, {8, 1001}, {10, 1009}, {20, 1010}, {25, 1008},
          {15, 1015}, {26, 1026}, {5, 1998}, {1, 1998}, {1001, 1998}}},
        {"ackCodeToResult", &ackCodeToResult,
         {{1998, -1}, {0, 0}, {1001, 8}, {1007, 3}, {1008, 25}, {1009, 10}, {1010, 20},
          {1015, 15}, {1026, 26}, {1011, -1}, {8, -1}}},
        {"operateTypeToStatus", &operateTypeToStatus,
         {{0, -1}, {1, -1}, {2, -1}, {3, -1}, {4, 9}, {5, 5}, {6, 6}, {7, -1}}},
        {"priorityToOrder", &priorityToOrder,
         {{-1, INT_MIN}, {0, INT_MIN + 10}, {1, 5}, {2, 10}, {3, 15}, {4, 0}, {-2, 0}}},
    };
    for (const auto &t : tables) {
        for (const auto &row : t.rows)
            QTest::addRow("%s(%d)", t.name, row.first) << t.table << row.first << row.second;
    }
}

void tst_CodeTables::tables()
{
    QFETCH(IntTable, table);
    QFETCH(int, input);
    QFETCH(int, expected);
    QCOMPARE(table(input), expected);
}

void tst_CodeTables::maskToken_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("masked");
    QTest::newRow("empty") << QString() << QStringLiteral("****");
    QTest::newRow("four") << QStringLiteral("abcd") << QStringLiteral("****");
    QTest::newRow("five") << QStringLiteral("abcde") << QStringLiteral("abcd****");
    QTest::newRow("long") << QStringLiteral("0123456789abcdef") << QStringLiteral("0123****");
}

void tst_CodeTables::maskToken()
{
    QFETCH(QString, token);
    QFETCH(QString, masked);
    QCOMPARE(Nearfield::maskToken(token), masked);
}

QTEST_GUILESS_MAIN(tst_CodeTables)
#include "tst_codetables.moc"
