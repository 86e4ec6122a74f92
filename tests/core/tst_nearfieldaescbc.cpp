#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearfieldAesCbc_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "LogCapture.h"

#include <QtTest>

#include <openssl/evp.h>

#include <memory>

using namespace Nearfield;

namespace {

// CBC without padding from OpenSSL's EVP interface, to craft cipher texts whose plain text
// ends in any bytes a test wants.
QByteArray rawCbcEncrypt(const QByteArray &key, const QByteArray &iv, const QByteArray &plain)
{
    const EVP_CIPHER *cipher = key.size() == 16 ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                                                : EVP_aes_256_cbc();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    QByteArray out(plain.size(), Qt::Uninitialized);
    int written = 0;
    if (!EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                            reinterpret_cast<const unsigned char *>(iv.constData()))
        || !EVP_CIPHER_CTX_set_padding(ctx.get(), 0)
        || !EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &written,
                              reinterpret_cast<const unsigned char *>(plain.constData()), plain.size()))
        return QByteArray();
    out.truncate(written);
    return out;
}

const QByteArray kIv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
const QByteArray kKey128 = QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c");
const QByteArray kDiscoverKey = QByteArrayLiteral("k0123456789abcdef0123456789abcde");
const QByteArray kDiscoverIv = QByteArrayLiteral("i0123456789abcde");

void setDiscoverPair(const QVariant &key, const QVariant &iv)
{
    QMap<QString, QVariant> settings;
    if (key.isValid())
        settings.insert(Keys::DiscoverDataKey, key);
    if (iv.isValid())
        settings.insert(Keys::DiscoverDataIv, iv);
    NearDataCacheManager::instance()->setData(settings);
}

int missingKeyLines(const LogCapture &log)
{
    return log.count(QStringLiteral("discover data key is not configured"));
}

} // namespace

class tst_NearfieldAesCbc : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void knownAnswers_data();
    void knownAnswers();
    void paddingAndIv();
    void badArguments_data();
    void badArguments();
    void decryptMalformed_data();
    void decryptMalformed();

    void builtinKeyRoundTrip_data();
    void builtinKeyRoundTrip();
    void builtinKeyMissingLogsOnce();

private:
    std::unique_ptr<LogCapture> m_log;
};

void tst_NearfieldAesCbc::initTestCase()
{
    m_log = std::make_unique<LogCapture>();
}

void tst_NearfieldAesCbc::cleanup()
{
    m_log->clear();
}

void tst_NearfieldAesCbc::knownAnswers_data()
{
    // NIST SP 800-38A F.2.1, F.2.3 and F.2.5 (CBC encryption).
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("cipher");
    QTest::newRow("AES-128") << kKey128
                             << QByteArray::fromHex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                                                    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    QTest::newRow("AES-192") << QByteArray::fromHex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b")
                             << QByteArray::fromHex("4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
                                                    "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd");
    QTest::newRow("AES-256") << QByteArray::fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")
                             << QByteArray::fromHex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                                                    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
}

void tst_NearfieldAesCbc::knownAnswers()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, cipher);
    const QByteArray plain = QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                                 "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    QByteArray base64;
    QVERIFY(aesCbcEncryptBase64(key, kIv, plain, &base64));
    const QByteArray encrypted = QByteArray::fromBase64(base64);
    QCOMPARE(encrypted.size(), 80); // four blocks and a whole block of padding
    QCOMPARE(encrypted.left(64).toHex(), cipher.toHex());
    QByteArray decrypted;
    QVERIFY(aesCbcDecryptBase64(key, kIv, base64, &decrypted));
    QCOMPARE(decrypted, plain);
}

void tst_NearfieldAesCbc::paddingAndIv()
{
    QByteArray base64;
    QVERIFY(aesCbcEncryptBase64(kKey128, kIv, QByteArray(16, 'a'), &base64));
    QCOMPARE(QByteArray::fromBase64(base64).size(), 32);
    QVERIFY(aesCbcEncryptBase64(kKey128, kIv, QByteArray(15, 'a'), &base64));
    QCOMPARE(QByteArray::fromBase64(base64).size(), 16);

    // A short IV is padded with zero bytes to a block.
    QByteArray shortIv;
    QByteArray paddedIv;
    QVERIFY(aesCbcEncryptBase64(kKey128, QByteArrayLiteral("abc"), QByteArrayLiteral("text"), &shortIv));
    QVERIFY(aesCbcEncryptBase64(kKey128, QByteArrayLiteral("abc") + QByteArray(13, '\0'), QByteArrayLiteral("text"),
                                &paddedIv));
    QCOMPARE(shortIv, paddedIv);
    QByteArray decrypted;
    QVERIFY(aesCbcDecryptBase64(kKey128, QByteArrayLiteral("abc"), shortIv, &decrypted));
    QCOMPARE(decrypted, QByteArrayLiteral("text"));
}

void tst_NearfieldAesCbc::badArguments_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("iv");
    QTest::newRow("empty key") << QByteArray() << kIv;
    QTest::newRow("15-byte key") << QByteArray(15, 'k') << kIv;
    QTest::newRow("17-byte key") << QByteArray(17, 'k') << kIv;
    QTest::newRow("33-byte key") << QByteArray(33, 'k') << kIv;
    QTest::newRow("64-byte key") << QByteArray(64, 'k') << kIv;
    QTest::newRow("empty iv") << kKey128 << QByteArray();
    QTest::newRow("17-byte iv") << kKey128 << QByteArray(17, 'i');
}

void tst_NearfieldAesCbc::badArguments()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, iv);
    QByteArray valid;
    QVERIFY(aesCbcEncryptBase64(kKey128, kIv, QByteArrayLiteral("plain"), &valid));
    QByteArray output = QByteArrayLiteral("untouched");
    QVERIFY(!aesCbcEncryptBase64(key, iv, QByteArrayLiteral("plain"), &output));
    QVERIFY(!aesCbcDecryptBase64(key, iv, valid, &output));
    QCOMPARE(output, QByteArrayLiteral("untouched"));

    QVERIFY(!aesCbcEncryptBase64(kKey128, kIv, QByteArray(), &output));
    QVERIFY(!aesCbcEncryptBase64(kKey128, kIv, QByteArrayLiteral("plain"), nullptr));
    QVERIFY(!aesCbcDecryptBase64(kKey128, kIv, valid, nullptr));
    QCOMPARE(output, QByteArrayLiteral("untouched"));
}

void tst_NearfieldAesCbc::decryptMalformed_data()
{
    QTest::addColumn<QByteArray>("base64");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("plain");

    const auto crafted = [](const QByteArray &plain) { return rawCbcEncrypt(kKey128, kIv, plain).toBase64(); };
    QTest::newRow("empty") << QByteArray() << false << QByteArray();
    QTest::newRow("not base64") << QByteArrayLiteral("***") << false << QByteArray();
    // A short last block used to make the cipher read past the input.
    QTest::newRow("20 bytes") << QByteArray(20, 'c').toBase64() << false << QByteArray();
    QTest::newRow("one block and a byte") << (rawCbcEncrypt(kKey128, kIv, QByteArray(16, 'a')) + 'x').toBase64()
                                          << false << QByteArray();
    QTest::newRow("padding 0") << crafted(QByteArray(15, 'a') + '\x00') << false << QByteArray();
    QTest::newRow("padding 17") << crafted(QByteArray(15, 'a') + '\x11') << false << QByteArray();
    QTest::newRow("padding 255") << crafted(QByteArray(15, 'a') + '\xff') << false << QByteArray();
    // The padding bytes used not to be compared at all.
    QTest::newRow("padding bytes differ") << crafted(QByteArray(13, 'a') + "\x02\x03\x03") << false << QByteArray();
    QTest::newRow("padding 16 over data") << crafted(QByteArray(16, 'a') + QByteArray(15, '\x10') + '\x0f')
                                          << false << QByteArray();
    QTest::newRow("padding 1") << crafted(QByteArray(15, 'a') + '\x01') << true << QByteArray(15, 'a');
    QTest::newRow("padding 3") << crafted(QByteArray(13, 'a') + "\x03\x03\x03") << true << QByteArray(13, 'a');
    QTest::newRow("whole padding block") << crafted(QByteArray(16, 'a') + QByteArray(16, '\x10'))
                                         << true << QByteArray(16, 'a');
    QTest::newRow("padding only") << crafted(QByteArray(16, '\x10')) << true << QByteArray();
}

void tst_NearfieldAesCbc::decryptMalformed()
{
    QFETCH(QByteArray, base64);
    QFETCH(bool, ok);
    QFETCH(QByteArray, plain);
    QByteArray output = QByteArrayLiteral("untouched");
    QCOMPARE(aesCbcDecryptBase64(kKey128, kIv, base64, &output), ok);
    QCOMPARE(output, ok ? plain : QByteArrayLiteral("untouched"));
}

void tst_NearfieldAesCbc::builtinKeyRoundTrip_data()
{
    QTest::addColumn<QVariant>("key");
    QTest::addColumn<QVariant>("iv");
    QTest::newRow("bytes") << QVariant(kDiscoverKey) << QVariant(kDiscoverIv);
    QTest::newRow("texts") << QVariant(QString::fromLatin1(kDiscoverKey)) << QVariant(QString::fromLatin1(kDiscoverIv));
}

void tst_NearfieldAesCbc::builtinKeyRoundTrip()
{
    QFETCH(QVariant, key);
    QFETCH(QVariant, iv);
    setDiscoverPair(key, iv);
    const QByteArray plain = QByteArrayLiteral("{\"name\":\"service data\"}");
    const QByteArray encrypted = encryptWithBuiltinKey(plain);
    QVERIFY(!encrypted.isEmpty());
    QByteArray expected;
    QVERIFY(aesCbcEncryptBase64(kDiscoverKey, kDiscoverIv, plain, &expected));
    QCOMPARE(encrypted, expected);
    QCOMPARE(decryptWithBuiltinKey(encrypted), plain);
    QVERIFY(decryptWithBuiltinKey(QByteArrayLiteral("bm90IGEgY2lwaGVy")).isEmpty());
    QVERIFY(encryptWithBuiltinKey(QByteArray()).isEmpty());
    QCOMPARE(missingKeyLines(*m_log), 0);
}

void tst_NearfieldAesCbc::builtinKeyMissingLogsOnce()
{
    setDiscoverPair(QVariant(kDiscoverKey), QVariant(kDiscoverIv));
    const QByteArray encrypted = encryptWithBuiltinKey(QByteArrayLiteral("item"));
    QVERIFY(!encrypted.isEmpty());

    // No compiled-in fallback: without the pair nothing is encrypted or decrypted.
    setDiscoverPair(QVariant(), QVariant());
    for (int i = 0; i < 5; ++i) {
        QVERIFY(encryptWithBuiltinKey(QByteArrayLiteral("item")).isEmpty());
        QVERIFY(decryptWithBuiltinKey(encrypted).isEmpty());
    }
    QCOMPARE(missingKeyLines(*m_log), 1);
    QCOMPARE(m_log->lines().filter(QStringLiteral("not configured")).first(),
             QStringLiteral("Nearfield::encryptWithBuiltinKey discover data key is not configured"));

    // Pairs of the wrong sizes count as missing; the key never reaches the log.
    const QByteArray shortKey = kDiscoverKey.left(31);
    setDiscoverPair(QVariant(shortKey), QVariant(kDiscoverIv));
    QVERIFY(encryptWithBuiltinKey(QByteArrayLiteral("item")).isEmpty());
    setDiscoverPair(QVariant(kDiscoverKey), QVariant(kDiscoverIv.left(15)));
    QVERIFY(decryptWithBuiltinKey(encrypted).isEmpty());
    QCOMPARE(missingKeyLines(*m_log), 1);

    // Once configured again, a later loss is reported again.
    setDiscoverPair(QVariant(kDiscoverKey), QVariant(kDiscoverIv));
    QCOMPARE(decryptWithBuiltinKey(encrypted), QByteArrayLiteral("item"));
    setDiscoverPair(QVariant(), QVariant(kDiscoverIv));
    QVERIFY(decryptWithBuiltinKey(encrypted).isEmpty());
    QCOMPARE(missingKeyLines(*m_log), 2);

    for (const QString &line : m_log->lines()) {
        QVERIFY2(!line.contains(QString::fromLatin1(shortKey)), qPrintable(line));
        QVERIFY2(!line.contains(QString::fromLatin1(kDiscoverIv)), qPrintable(line));
    }
}

QTEST_GUILESS_MAIN(tst_NearfieldAesCbc)
#include "tst_nearfieldaescbc.moc"
