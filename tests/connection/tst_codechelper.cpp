#include "nearfield/connection/CodecHelper.h"

#include <QRandomGenerator>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace Nearfield;

Q_DECLARE_METATYPE(Nearfield::CodecFunction)

namespace {

const QString kAesKeyA = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kAesKeyB = QStringLiteral("fedcba9876543210fedcba9876543210");
const QString kDesKeyA = QStringLiteral("0123456789abcdefghijklmn");
const QString kDesKeyB = QStringLiteral("nmlkjihgfedcba9876543210");

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

TokenInfo token(int type, const QString &key)
{
    TokenInfo info;
    info.type = type;
    info.secretKey = key;
    info.expire = 3600 * 1000;
    return info;
}

QByteArray run(const CodecHelper &helper, const QByteArray &input, bool *ok)
{
    QByteArray output;
    *ok = helper.codec(input.constData(), input.size(), &output);
    return output;
}

} // namespace

// The helper keeps the cipher keyed for its key between payloads; these check that what it
// keeps always answers as the plain function with the current key would.
class tst_CodecHelper : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void keptCipherFollowsTheKey_data();
    void keptCipherFollowsTheKey();
    void threadsAtOnce();
};

void tst_CodecHelper::keptCipherFollowsTheKey_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<CodecFunction>("plain");
    QTest::addColumn<QString>("keyA");
    QTest::addColumn<QString>("keyB");
    QTest::newRow("AES encrypt") << int(CodecAesEcb) << true << CodecFunction(aesEcbEncrypt) << kAesKeyA << kAesKeyB;
    QTest::newRow("AES decrypt") << int(CodecAesEcb) << false << CodecFunction(aesEcbDecrypt) << kAesKeyA << kAesKeyB;
    QTest::newRow("triple DES encrypt")
        << int(CodecTripleDesEcb) << true << CodecFunction(tripleDesEcbEncrypt) << kDesKeyA << kDesKeyB;
    QTest::newRow("triple DES decrypt")
        << int(CodecTripleDesEcb) << false << CodecFunction(tripleDesEcbDecrypt) << kDesKeyA << kDesKeyB;
    QTest::newRow("RC4 pack") << int(CodecRc4) << true << CodecFunction(rc4PackCodec) << kAesKeyA << kAesKeyB;
    QTest::newRow("RC4 unpack") << int(CodecRc4) << false << CodecFunction(rc4UnpackCodec) << kAesKeyA << kAesKeyB;
}

void tst_CodecHelper::keptCipherFollowsTheKey()
{
    QFETCH(int, type);
    QFETCH(bool, encrypt);
    QFETCH(CodecFunction, plain);
    QFETCH(QString, keyA);
    QFETCH(QString, keyB);
    CodecHelper helper(0, encrypt ? packKeyedCodecTable() : unpackKeyedCodecTable());

    // Decryption inputs are made by the matching encryption, so each is a whole padded text.
    const CodecFunction sealer = encrypt ? CodecFunction() : packCodecTable().value(type);
    const auto inputFor = [&](const QByteArray &payload, const QString &key) {
        if (encrypt)
            return payload;
        QByteArray sealed;
        sealer(payload.constData(), payload.size(), key, &sealed);
        return sealed;
    };
    const auto expect = [&](const QString &key, const QByteArray &payload) {
        const QByteArray input = inputFor(payload, key);
        QByteArray expected;
        QVERIFY(plain(input.constData(), input.size(), key, &expected));
        bool ok = false;
        QCOMPARE(run(helper, input, &ok), expected);
        QVERIFY(ok);
    };
    helper.setKey(token(type, keyA));
    for (int size : {1, 16, 17, 1000, 65536})
        expect(keyA, randomBytes(size));
    // A new key, then the old one again: the kept cipher is keyed anew each time.
    helper.setKey(token(type, keyB));
    expect(keyB, randomBytes(300));
    helper.setKey(token(type, keyA));
    expect(keyA, randomBytes(300));

    // A key the cipher refuses fails every call; RC4 takes any key but the empty one.
    helper.setKey(token(type, QString()));
    const QByteArray input = inputFor(randomBytes(64), keyA);
    bool ok = true;
    QVERIFY(run(helper, input, &ok).isEmpty());
    QVERIFY(!ok);
    ok = true;
    run(helper, input, &ok);
    QVERIFY(!ok);
}

void tst_CodecHelper::threadsAtOnce()
{
    // Two threads sharing one helper never share one cipher object while it runs.
    CodecHelper helper(0, packKeyedCodecTable());
    helper.setKey(token(CodecAesEcb, kAesKeyA));
    const QByteArray payload = randomBytes(4096);
    QByteArray expected;
    QVERIFY(aesEcbEncrypt(payload.constData(), payload.size(), kAesKeyA, &expected));
    std::atomic_int wrong{0};
    const auto work = [&] {
        for (int i = 0; i < 500; ++i) {
            bool ok = false;
            if (run(helper, payload, &ok) != expected || !ok)
                ++wrong;
        }
    };
    std::thread first(work);
    std::thread second(work);
    first.join();
    second.join();
    QCOMPARE(wrong.load(), 0);
}

QTEST_GUILESS_MAIN(tst_CodecHelper)
#include "tst_codechelper.moc"
