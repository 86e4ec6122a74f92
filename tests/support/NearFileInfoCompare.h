#pragma once

#include "nearfield/core/NearFileInfo.h"

#include <QtTest>

// Field by field, so a failure names the field that differs. Call it from a test function
// and check QTest::currentTestFailed() afterwards when later steps depend on it.
inline void compareFileRecords(const Nearfield::NearFileInfo &actual, const Nearfield::NearFileInfo &expected)
{
    QCOMPARE(actual.taskId, expected.taskId);
    QCOMPARE(actual.ownerId, expected.ownerId);
    QCOMPARE(actual.fileId, expected.fileId);
    QCOMPARE(actual.fileMD5, expected.fileMD5);
    QCOMPARE(actual.filePath, expected.filePath);
    QCOMPARE(actual.fileLength, expected.fileLength);
    QCOMPARE(actual.fileOffset, expected.fileOffset);
    QCOMPARE(actual.checkType, expected.checkType);
    QCOMPARE(actual.pauseFlag, expected.pauseFlag);
    QCOMPARE(actual.associateDatas, expected.associateDatas);
}
