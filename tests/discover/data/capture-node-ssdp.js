// Records the SSDP datagrams that node-ssdp, a standard SSDP stack written elsewhere, sends:
// its server's NOTIFY alive and byebye and its 200 OK to an M-SEARCH, and its client's
// M-SEARCH. Run only through capture-node-ssdp.sh, inside a private network namespace.
// Prints one JSON object a line: {"label", "text"} with the datagram as sent.
'use strict'
const dgram = require('dgram')
const { Server, Client } = require('node-ssdp')

const GROUP = '239.255.255.250'
const IFACE = process.argv[2]
const seen = []
const quiet = () => {}

function record(label, msg) {
  seen.push({ label, text: msg.toString('latin1') })
}

const listener = dgram.createSocket({ type: 'udp4', reuseAddr: true })
listener.on('message', (msg) => {
  const text = msg.toString('latin1')
  if (text.startsWith('NOTIFY')) {
    const bye = /ssdp:byebye/i.test(text)
    const target = /\r\nNT: ?([^\r]*)/i.exec(text)[1]
    record((bye ? 'notify-byebye ' : 'notify-alive ') + target, msg)
  } else if (text.startsWith('M-SEARCH')) {
    const target = /\r\nST: ?([^\r]*)/i.exec(text)[1]
    // Our own probe below is not node-ssdp's.
    if (!/X-PROBE/.test(text))
      record('m-search ' + target, msg)
  }
})

const probe = dgram.createSocket('udp4')
probe.on('message', (msg) => {
  const target = /\r\nST: ?([^\r]*)/i.exec(msg.toString('latin1'))[1]
  record('response ' + target, msg)
})

listener.bind(1900, () => {
  listener.addMembership(GROUP, IFACE)
  probe.bind(0, IFACE, () => {
    const server = new Server({
      location: 'http://' + IFACE + ':10293/upnp/desc.html',
      udn: 'uuid:6f1e2b4c-0d3a-4e5f-8a9b-1c2d3e4f5a6b',
      headers: { 'X-EXTRA': 'kept' },
      customLogger: quiet,
    })
    server.addUSN('upnp:rootdevice')
    server.addUSN('nf:1')
    server.addUSN('urn:nf:1')
    server.start().then(() => {
      const client = new Client({ customLogger: quiet })
      client.search('urn:nf:1')
      client.search('ssdp:all')
      setTimeout(() => {
        // node-ssdp answers an M-SEARCH for a target it announces.
        for (const st of ['nf:1', 'urn:nf:1']) {
          const text = 'M-SEARCH * HTTP/1.1\r\nHOST: ' + GROUP + ':1900\r\nST: ' + st +
            '\r\nMAN: "ssdp:discover"\r\nMX: 1\r\nX-PROBE: 1\r\n\r\n'
          probe.send(text, 1900, GROUP)
        }
      }, 300)
      // The server's own first announcement waits three seconds; ask for it at once.
      setTimeout(() => server.advertise(true), 200)
      setTimeout(() => server.advertise(false), 1500)
      setTimeout(() => {
        client.stop()
        server.stop()
        const unique = new Map()
        for (const m of seen)
          if (!unique.has(m.label)) unique.set(m.label, m)
        for (const m of [...unique.values()].sort((a, b) => a.label.localeCompare(b.label)))
          console.log(JSON.stringify(m))
        process.exit(0)
      }, 2500)
    })
  })
})
