#include "nearfield/core/NearfieldCodec_p.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QRandomGenerator>
#include <QtTest>

#include <openssl/evp.h>

#include <memory>

using namespace Nearfield;

Q_DECLARE_METATYPE(Nearfield::CodecFunction)

namespace {

QString textFromBytes(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.constData(), bytes.size());
}

// The wire's triple-DES key, derived here independently of the library: UTF-16LE, cut.
QByteArray tripleDesKeyBytes(const QString &key)
{
    QByteArray bytes;
    for (QChar c : key) {
        bytes.append(char(c.unicode() & 0xff));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes.left(key.size());
}

// A key text whose first 12 UTF-16 units carry the 24 key bytes given, then 12 filler characters.
QString tripleDesKeyText(const QByteArray &keyBytes)
{
    QString text;
    for (int i = 0; i < keyBytes.size(); i += 2)
        text.append(QChar(ushort(uchar(keyBytes[i]) | (uchar(keyBytes[i + 1]) << 8))));
    return text + QStringLiteral("zzzzzzzzzzzz");
}

// Reference DES-EDE3-ECB with PKCS padding from OpenSSL's EVP interface.
QByteArray opensslTripleDes(const QByteArray &key, const QByteArray &plain)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    QByteArray out(plain.size() + 8, Qt::Uninitialized);
    int written = 0;
    int last = 0;
    if (!EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr,
                            reinterpret_cast<const unsigned char *>(key.constData()), nullptr)
        || !EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &written,
                              reinterpret_cast<const unsigned char *>(plain.constData()), plain.size())
        || !EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + written, &last))
        return QByteArray();
    out.truncate(written + last);
    return out;
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

const QString kAesKey32 = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kDesKey24 = QStringLiteral("0123456789abcdefghijklmn");

} // namespace

class tst_NearfieldCodec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void aesEcbKnownAnswers_data();
    void aesEcbKnownAnswers();
    void aesEcbKeys_data();
    void aesEcbKeys();
    void blockDecryptFailures_data();
    void blockDecryptFailures();

    void tripleDesKnownAnswer();
    void tripleDesMatchesOpenSsl_data();
    void tripleDesMatchesOpenSsl();
    void tripleDesKeyLength_data();
    void tripleDesKeyLength();
    void tripleDesOnlyFirstTwelveCharactersCount();

    void rc4KnownAnswers_data();
    void rc4KnownAnswers();
    void rc4RoundTrip();

    void invalidArguments_data();
    void invalidArguments();

    void codecTables_data();
    void codecTables();
    void inPlaceCiphersAsTheTables_data();
    void inPlaceCiphersAsTheTables();
};

void tst_NearfieldCodec::aesEcbKnownAnswers_data()
{
    // FIPS-197 appendix C; the keys are below 0x80, so their UTF-8 form is the bytes themselves.
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("cipher");
    const QByteArray plain = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    QTest::newRow("AES-128") << QByteArray::fromHex("000102030405060708090a0b0c0d0e0f") << plain
                             << QByteArray::fromHex("69c4e0d86a7b0430d8cdb78070b4c55a");
    QTest::newRow("AES-192") << QByteArray::fromHex("000102030405060708090a0b0c0d0e0f1011121314151617") << plain
                             << QByteArray::fromHex("dda97ca4864cdfe06eaf70a0ec0d7191");
    QTest::newRow("AES-256")
        << QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f") << plain
        << QByteArray::fromHex("8ea2b7ca516745bfeafc49904b496089");
}

void tst_NearfieldCodec::aesEcbKnownAnswers()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, cipher);
    QByteArray encrypted;
    QVERIFY(aesEcbEncrypt(plain.constData(), plain.size(), textFromBytes(key), &encrypted));
    // A whole block of input gains a whole block of padding.
    QCOMPARE(encrypted.size(), 32);
    QCOMPARE(encrypted.left(16).toHex(), cipher.toHex());
    QByteArray decrypted;
    QVERIFY(aesEcbDecrypt(encrypted.constData(), encrypted.size(), textFromBytes(key), &decrypted));
    QCOMPARE(decrypted, plain);
}

void tst_NearfieldCodec::aesEcbKeys_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("ok");
    QTest::newRow("16 characters") << QStringLiteral("0123456789abcdef") << true;
    QTest::newRow("24 characters") << kDesKey24 << true;
    QTest::newRow("32 characters") << kAesKey32 << true;
    QTest::newRow("8 two-byte characters") << QString(8, QChar(0xe9)) << true;
    QTest::newRow("10 characters") << QStringLiteral("0123456789") << false;
    QTest::newRow("16 characters, 17 UTF-8 bytes") << QStringLiteral("0123456789abcde") + QChar(0xe9) << false;
    QTest::newRow("empty") << QString() << false;
}

void tst_NearfieldCodec::aesEcbKeys()
{
    QFETCH(QString, key);
    QFETCH(bool, ok);
    const QByteArray plain = QByteArrayLiteral("sixteen bytes!!!");
    QByteArray encrypted = QByteArrayLiteral("stale");
    QCOMPARE(aesEcbEncrypt(plain.constData(), plain.size(), key, &encrypted), ok);
    if (!ok) {
        QVERIFY(encrypted.isEmpty()); // emptied, not left stale
        return;
    }
    QCOMPARE(encrypted.size(), 32);
    QByteArray decrypted;
    QVERIFY(aesEcbDecrypt(encrypted.constData(), encrypted.size(), key, &decrypted));
    QCOMPARE(decrypted, plain);
}

void tst_NearfieldCodec::blockDecryptFailures_data()
{
    QTest::addColumn<CodecFunction>("encrypt");
    QTest::addColumn<CodecFunction>("decrypt");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("blockSize");
    QTest::newRow("AES") << CodecFunction(aesEcbEncrypt) << CodecFunction(aesEcbDecrypt) << kAesKey32 << 16;
    QTest::newRow("triple DES") << CodecFunction(tripleDesEcbEncrypt) << CodecFunction(tripleDesEcbDecrypt)
                                << kDesKey24 << 8;
}

void tst_NearfieldCodec::blockDecryptFailures()
{
    QFETCH(CodecFunction, encrypt);
    QFETCH(CodecFunction, decrypt);
    QFETCH(QString, key);
    QFETCH(int, blockSize);
    const QByteArray before = QByteArrayLiteral("unchanged");
    QByteArray output = before;

    // Not a whole number of blocks.
    const QByteArray partial(blockSize + 4, 'x');
    QVERIFY(!decrypt(partial.constData(), partial.size(), key, &output));
    QCOMPARE(output, before);

    // A block whose last plain byte is 0 is not a valid padding.
    QByteArray plain(blockSize, 'p');
    plain[blockSize - 1] = 0;
    QByteArray encrypted;
    QVERIFY(encrypt(plain.constData(), plain.size(), key, &encrypted));
    QCOMPARE(encrypted.size(), 2 * blockSize);
    QVERIFY(!decrypt(encrypted.constData(), blockSize, key, &output));
    QCOMPARE(output, before);

    // A bad key length fails decryption too.
    QVERIFY(!decrypt(encrypted.constData(), encrypted.size(), QStringLiteral("short"), &output));
    QCOMPARE(output, before);
}

void tst_NearfieldCodec::tripleDesKnownAnswer()
{
    // NIST SP 800-67 example: three distinct keys, three blocks.
    const QByteArray keyBytes = QByteArray::fromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
    const QByteArray plain = QByteArrayLiteral("The qufck brown fox jump");
    const QByteArray cipher = QByteArray::fromHex("a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900");
    const QString key = tripleDesKeyText(keyBytes);
    QCOMPARE(key.size(), 24);
    QCOMPARE(tripleDesKeyBytes(key), keyBytes);

    QByteArray encrypted;
    QVERIFY(tripleDesEcbEncrypt(plain.constData(), plain.size(), key, &encrypted));
    QCOMPARE(encrypted.size(), 32);
    QCOMPARE(encrypted.left(24).toHex(), cipher.toHex());
    QCOMPARE(encrypted.toHex(), opensslTripleDes(keyBytes, plain).toHex());
    QByteArray decrypted;
    QVERIFY(tripleDesEcbDecrypt(encrypted.constData(), encrypted.size(), key, &decrypted));
    QCOMPARE(decrypted, plain);
}

void tst_NearfieldCodec::tripleDesMatchesOpenSsl_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("plain");
    QTest::newRow("ascii key, one byte") << kDesKey24 << QByteArray("x");
    QTest::newRow("ascii key, one block") << kDesKey24 << QByteArray("8 bytes!");
    QTest::newRow("ascii key, 100 bytes") << kDesKey24 << QByteArray(100, 'q');
    QTest::newRow("non-latin key") << QString::fromUtf8("\xe4\xb8\xad\xe6\x96\x87") + QStringLiteral("0123456789abcdefghijkl")
                                   << QByteArray("payload of some length");
}

void tst_NearfieldCodec::tripleDesMatchesOpenSsl()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, plain);
    QCOMPARE(key.size(), 24);
    QByteArray encrypted;
    QVERIFY(tripleDesEcbEncrypt(plain.constData(), plain.size(), key, &encrypted));
    QCOMPARE(encrypted.toHex(), opensslTripleDes(tripleDesKeyBytes(key), plain).toHex());
    QByteArray decrypted;
    QVERIFY(tripleDesEcbDecrypt(encrypted.constData(), encrypted.size(), key, &decrypted));
    QCOMPARE(decrypted, plain);
}

void tst_NearfieldCodec::tripleDesKeyLength_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("ok");
    QTest::newRow("24 characters") << kDesKey24 << true;
    QTest::newRow("23 characters") << kDesKey24.left(23) << false;
    QTest::newRow("25 characters") << kDesKey24 + QLatin1Char('x') << false;
    QTest::newRow("48 characters") << kDesKey24 + kDesKey24 << false;
    QTest::newRow("empty") << QString() << false;
}

void tst_NearfieldCodec::tripleDesKeyLength()
{
    QFETCH(QString, key);
    QFETCH(bool, ok);
    const QByteArray plain = QByteArrayLiteral("message");
    QByteArray encrypted = QByteArrayLiteral("stale");
    QCOMPARE(tripleDesEcbEncrypt(plain.constData(), plain.size(), key, &encrypted), ok);
    QCOMPARE(encrypted.isEmpty(), !ok);
    QByteArray decrypted = QByteArrayLiteral("stale");
    if (ok) {
        QVERIFY(tripleDesEcbDecrypt(encrypted.constData(), encrypted.size(), key, &decrypted));
        QCOMPARE(decrypted, plain);
        return;
    }
    const QByteArray blocks(16, 'b');
    QVERIFY(!tripleDesEcbDecrypt(blocks.constData(), blocks.size(), key, &decrypted));
    QCOMPARE(decrypted, QByteArrayLiteral("stale"));
}

void tst_NearfieldCodec::tripleDesOnlyFirstTwelveCharactersCount()
{
    const QString first = QStringLiteral("abcdefghijkl") + QStringLiteral("000000000000");
    const QString second = QStringLiteral("abcdefghijkl") + QStringLiteral("zyxwvutsrqpo");
    const QString third = QStringLiteral("abcdefghijkX") + QStringLiteral("000000000000");
    const QByteArray plain = QByteArrayLiteral("the same plain text");
    QByteArray a, b, c;
    QVERIFY(tripleDesEcbEncrypt(plain.constData(), plain.size(), first, &a));
    QVERIFY(tripleDesEcbEncrypt(plain.constData(), plain.size(), second, &b));
    QVERIFY(tripleDesEcbEncrypt(plain.constData(), plain.size(), third, &c));
    QCOMPARE(a, b);
    QVERIFY(a != c);
}

void tst_NearfieldCodec::rc4KnownAnswers_data()
{
    // RFC 6229: the key stream at offset 0, as the cipher text of zero bytes.
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("stream");
    QTest::newRow("40-bit 0102030405, offsets 0 and 16")
        << QByteArray::fromHex("0102030405")
        << QByteArray::fromHex("b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919");
    QTest::newRow("128-bit 0102..10") << QByteArray::fromHex("0102030405060708090a0b0c0d0e0f10")
                                      << QByteArray::fromHex("9ac7cc9a609d1ef7b2932899cde41b97");
    // Bytes above 0x7f: a key taken as UTF-8 instead of Latin-1 would miss this one.
    QTest::newRow("40-bit 833222772a") << QByteArray::fromHex("833222772a")
                                       << QByteArray::fromHex("80ad97bdc973df8a2e879e92a497efda");
}

void tst_NearfieldCodec::rc4KnownAnswers()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, stream);
    const QByteArray zeros(stream.size(), '\0');
    QByteArray packed;
    QVERIFY(rc4PackCodec(zeros.constData(), zeros.size(), textFromBytes(key), &packed));
    QCOMPARE(packed.toHex(), stream.toHex());
    QByteArray unpacked;
    QVERIFY(rc4UnpackCodec(stream.constData(), stream.size(), textFromBytes(key), &unpacked));
    QCOMPARE(unpacked, zeros);
}

void tst_NearfieldCodec::rc4RoundTrip()
{
    const QString key = QString::fromUtf8("cl\xc3\xa9 secr\xc3\xa8te");
    const QByteArray plain = randomBytes(1000);
    QByteArray packed(5000, 'x'); // longer than the result: it must be resized, not overwritten in part
    QVERIFY(rc4PackCodec(plain.constData(), plain.size(), key, &packed));
    QCOMPARE(packed.size(), plain.size());
    QVERIFY(packed != plain);
    QByteArray unpacked;
    QVERIFY(rc4UnpackCodec(packed.constData(), packed.size(), key, &unpacked));
    QCOMPARE(unpacked, plain);
}

void tst_NearfieldCodec::invalidArguments_data()
{
    QTest::addColumn<CodecFunction>("codec");
    QTest::addColumn<QString>("key");
    const QList<QPair<const char *, QPair<CodecFunction, QString>>> codecs = {
        {"aesEcbEncrypt", {aesEcbEncrypt, kAesKey32}},
        {"aesEcbDecrypt", {aesEcbDecrypt, kAesKey32}},
        {"tripleDesEcbEncrypt", {tripleDesEcbEncrypt, kDesKey24}},
        {"tripleDesEcbDecrypt", {tripleDesEcbDecrypt, kDesKey24}},
        {"rc4PackCodec", {rc4PackCodec, QStringLiteral("key")}},
        {"rc4UnpackCodec", {rc4UnpackCodec, QStringLiteral("key")}},
    };
    for (const auto &codec : codecs)
        QTest::addRow("%s", codec.first) << codec.second.first << codec.second.second;
}

void tst_NearfieldCodec::invalidArguments()
{
    QFETCH(CodecFunction, codec);
    QFETCH(QString, key);
    const QByteArray input(32, 'i');
    const QByteArray before = QByteArrayLiteral("left alone");
    QByteArray output = before;
    QVERIFY(!codec(nullptr, input.size(), key, &output));
    QVERIFY(!codec(input.constData(), 0, key, &output));
    QVERIFY(!codec(input.constData(), -16, key, &output));
    QCOMPARE(output, before);
    QVERIFY(!codec(input.constData(), input.size(), key, nullptr));
    // No key at all never works, RC4 included.
    QVERIFY(!codec(input.constData(), input.size(), QString(), &output));
}

void tst_NearfieldCodec::codecTables_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("expectedSize");
    const int payload = int(Sizes::FileBlockBytes);
    QTest::newRow("1 AES-ECB") << int(CodecAesEcb) << kAesKey32 << payload + 16;
    QTest::newRow("2 triple DES") << int(CodecTripleDesEcb) << kDesKey24 << payload + 8;
    QTest::newRow("3 RC4") << int(CodecRc4) << kAesKey32 << payload;
}

void tst_NearfieldCodec::codecTables()
{
    QFETCH(int, id);
    QFETCH(QString, key);
    QFETCH(int, expectedSize);
    const QMap<int, CodecFunction> pack = packCodecTable();
    const QMap<int, CodecFunction> unpack = unpackCodecTable();
    QCOMPARE(pack.keys(), QList<int>({1, 2, 3}));
    QCOMPARE(unpack.keys(), QList<int>({1, 2, 3}));

    const QByteArray plain = randomBytes(Sizes::FileBlockBytes);
    QByteArray packed;
    QVERIFY(pack.value(id)(plain.constData(), plain.size(), key, &packed));
    QCOMPARE(packed.size(), expectedSize);
    QByteArray unpacked;
    QVERIFY(unpack.value(id)(packed.constData(), packed.size(), key, &unpacked));
    QCOMPARE(unpacked, plain);
}

void tst_NearfieldCodec::inPlaceCiphersAsTheTables_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("size");
    const QList<int> sizes = {33, 47, 48, 49, 1000, int(Sizes::FileBlockBytes)};
    for (const int size : sizes) {
        QTest::addRow("AES-ECB, %d bytes", size) << int(CodecAesEcb) << kAesKey32 << size;
        QTest::addRow("triple DES, %d bytes", size) << int(CodecTripleDesEcb) << kDesKey24 << size;
        QTest::addRow("RC4, %d bytes", size) << int(CodecRc4) << kAesKey32 << size;
    }
}

void tst_NearfieldCodec::inPlaceCiphersAsTheTables()
{
    // Blocks are enciphered where they are packed and deciphered where they are written from,
    // the body header apart from the rest: the bytes must be the tables' own, the padding
    // checked as they check it, and a buffer too small for the padding refused untouched.
    QFETCH(int, id);
    QFETCH(QString, key);
    QFETCH(int, size);
    constexpr int head = 32;
    const QByteArray plain = randomBytes(size);
    QByteArray expected;
    QVERIFY(packCodecTable().value(id)(plain.constData(), plain.size(), key, &expected));

    const KeyedInPlaceEncipher encipher = packInPlaceKeyedCodecTable().value(id)(key);
    QVERIFY(encipher);
    QByteArray inPlace = plain + QByteArray(16, '\0');
    const QByteArray untouched = inPlace;
    QCOMPARE(encipher(inPlace.data(), size, expected.size() - 1), -1);
    QCOMPARE(inPlace, untouched);
    inPlace = untouched;
    QCOMPARE(encipher(inPlace.data(), size, inPlace.size()), expected.size());
    QCOMPARE(inPlace.left(expected.size()), expected);

    const KeyedSplitDecipher decipher = unpackSplitKeyedCodecTable().value(id)(key);
    QVERIFY(decipher);
    QByteArray headBytes = expected.left(head);
    QByteArray rest = expected.mid(head);
    QCOMPARE(decipher(headBytes.data(), head, nullptr, 0), 0);
    QCOMPARE(headBytes, plain.left(head));
    headBytes = expected.left(head);
    QCOMPARE(decipher(headBytes.data(), head, rest.data(), rest.size()), size - head);
    QCOMPARE(headBytes + rest.left(size - head), plain);

    if (id == CodecRc4)
        return;
    // A cipher text that is no whole number of blocks, or whose padding does not check.
    headBytes = expected.left(head);
    rest = expected.mid(head);
    QCOMPARE(decipher(headBytes.data(), head, rest.data(), rest.size() - 1), -1);
    // Whole blocks enciphered without padding, ending in a zero byte where the padding's
    // length should be.
    const QByteArray zeroPadded = plain + QByteArray(expected.size() - size, '\0');
    QByteArray cipher;
    QVERIFY(packCodecTable().value(id)(zeroPadded.constData(), zeroPadded.size(), key, &cipher));
    cipher.truncate(zeroPadded.size());
    headBytes = cipher.left(head);
    rest = cipher.mid(head);
    QCOMPARE(decipher(headBytes.data(), head, rest.data(), rest.size()), -1);
}

QTEST_GUILESS_MAIN(tst_NearfieldCodec)
#include "tst_nearfieldcodec.moc"
