/* The whole road's limit on this machine: the least a program can do to carry the device's data
 * frames to the broker. It connects to the device, writes it the same seven setting frames as the
 * gateway, answers heartbeats as the gateway does, and sends one MQTT PUBLISH (QoS 0, the
 * gateway's topic and JSON payload) per data frame over TLS with the site's client certificate,
 * one SSL_write each. No logs, no reconnection, no keep-alive: it ends when the device closes the
 * link (status 0), at SIGINT/SIGTERM (status 0) or at the first failure (status 2, one line on
 * stderr).
 *
 * usage: relay DEVICE_HOST DEVICE_PORT BROKER_HOST BROKER_PORT CA_FILE CERT_FILE KEY_FILE
 *              CLIENT_ID TOPIC CHANNEL ENABLE_DELAY SAMPLE_RANGE AVG_STEP
 */
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

enum {
  STX = 2,
  ETX = 3,
  HEADER_LEN = 20,
  CLASS_DATA = 0x44,
  CLASS_SET = 0x53,
  CLASS_HEART_BEAT = 0x48,
  DEVICE_ID = 5,
  DEVICE_SERIAL = 0,
  RECEIVE_LEN = 16384,
  MAX_LEN = RECEIVE_LEN - 8, /* the largest length word of a frame that fits one read */
  MAX_VALUES = (MAX_LEN - HEADER_LEN) / 4,
};

static void die(const char* what) {
  fprintf(stderr, "relay: %s%s%s\n", what, errno ? ": " : "", errno ? strerror(errno) : "");
  ERR_print_errors_fp(stderr);
  exit(2);
}

static void on_stop(int sig) {
  (void)sig;
  _exit(0);
}

static uint32_t get32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void put32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

static unsigned long number(const char* text) {
  char* end = NULL;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  if (!*text || *end || errno) {
    errno = 0;
    die("expected a number");
  }
  return v;
}

static int dial(const char* host, const char* port) {
  struct addrinfo hints = {0}, *found = NULL;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, port, &hints, &found) != 0) die("cannot resolve an address");
  int fd = -1;
  for (struct addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) die("cannot connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  errno = 0;
  return fd;
}

static void write_device(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t done = send(fd, p, n, MSG_NOSIGNAL);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) die("device write");
    p += done;
    n -= (size_t)done;
  }
}

static void write_broker(SSL* ssl, const uint8_t* p, size_t n) {
  /* Blocking, without SSL_MODE_ENABLE_PARTIAL_WRITE: all of it or a failure. */
  if (SSL_write(ssl, p, (int)n) != (int)n) die("broker write");
}

/* A frame of class cls and command cmd whose values are the n words at values (little-endian,
 * as they came). Returns its length. */
static size_t build_frame(uint8_t* out, uint32_t cls, uint32_t cmd, const uint8_t* values,
                          size_t n) {
  put32(out, STX);
  put32(out + 4, (uint32_t)(HEADER_LEN + 4 * n));
  put32(out + 8, DEVICE_ID);
  put32(out + 12, DEVICE_SERIAL);
  put32(out + 16, cls);
  put32(out + 20, cmd);
  if (n) memcpy(out + 24, values, 4 * n);
  put32(out + 24 + 4 * n, ETX);
  return 28 + 4 * n;
}

static size_t setting(uint8_t* out, uint32_t cmd, uint32_t a, uint32_t b, size_t n) {
  uint8_t values[8];
  put32(values, a);
  put32(values + 4, b);
  return build_frame(out, CLASS_SET, cmd, values, n);
}

/* The gateway's seven setting frames (reset, then the averaging settings). */
static void configure(int fd, uint32_t channel, uint32_t delay, uint32_t range, uint32_t step) {
  uint8_t seq[7 * 36];
  size_t n = 0;
  n += setting(seq + n, 0x10, 1, 0, 1);
  n += setting(seq + n, 0x33, channel, 0, 2);
  n += setting(seq + n, 0x30, 0, delay + 10, 2);
  n += setting(seq + n, 0x31, 0, range, 2);
  n += setting(seq + n, 0x32, channel, step, 2);
  n += setting(seq + n, 0x33, channel, 1, 2);
  n += setting(seq + n, 0x34, 0, 100000000, 2);
  write_device(fd, seq, n);
}

/* v in decimal at out; returns the number of characters. */
static size_t put_decimal(char* out, uint32_t v) {
  char digits[10];
  size_t n = 0;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

static size_t put_remaining_length(uint8_t* out, size_t n) {
  size_t i = 0;
  do {
    out[i] = (uint8_t)(n % 128);
    n /= 128;
    if (n) out[i] |= 0x80;
    ++i;
  } while (n);
  return i;
}

/* CONNECT (MQTT 3.1.1, clean session, keep-alive off) and its CONNACK, which must accept. */
static void mqtt_connect(SSL* ssl, const char* client_id) {
  size_t id_len = strlen(client_id);
  if (id_len > 65535) die("client id too long");
  uint8_t* p = malloc(16 + id_len);
  if (!p) die("out of memory");
  static const uint8_t variable[] = {0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 0};
  size_t n = 0;
  p[n++] = 0x10;
  n += put_remaining_length(p + n, sizeof variable + 2 + id_len);
  memcpy(p + n, variable, sizeof variable);
  n += sizeof variable;
  p[n++] = (uint8_t)(id_len >> 8);
  p[n++] = (uint8_t)id_len;
  memcpy(p + n, client_id, id_len);
  write_broker(ssl, p, n + id_len);
  free(p);
  uint8_t ack[4];
  for (size_t got = 0; got < sizeof ack;) {
    int r = SSL_read(ssl, ack + got, (int)(sizeof ack - got));
    if (r <= 0) die("no CONNACK");
    got += (size_t)r;
  }
  if (ack[0] != 0x20 || ack[1] != 2 || ack[3] != 0) die("CONNECT refused");
}

int main(int argc, char** argv) {
  if (argc != 14) {
    fprintf(stderr,
            "usage: relay DEVICE_HOST DEVICE_PORT BROKER_HOST BROKER_PORT CA_FILE CERT_FILE "
            "KEY_FILE CLIENT_ID TOPIC CHANNEL ENABLE_DELAY SAMPLE_RANGE AVG_STEP\n");
    return 2;
  }
  signal(SIGINT, on_stop);
  signal(SIGTERM, on_stop);
  const char* topic = argv[9];
  const size_t topic_len = strlen(topic);
  if (topic_len > 65535) die("topic too long");

  /* The broker: TLS with the site's CA as the only root, the broker's name checked, the client
   * certificate chain and key; then CONNECT. */
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx || SSL_CTX_load_verify_locations(ctx, argv[5], NULL) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, argv[6]) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[7], SSL_FILETYPE_PEM) != 1)
    die("TLS settings");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  int broker = dial(argv[3], argv[4]);
  SSL* ssl = SSL_new(ctx);
  if (!ssl || SSL_set_fd(ssl, broker) != 1 || SSL_set_tlsext_host_name(ssl, argv[3]) != 1 ||
      SSL_set1_host(ssl, argv[3]) != 1 || SSL_connect(ssl) != 1)
    die("TLS handshake");
  mqtt_connect(ssl, argv[8]);

  int device = dial(argv[1], argv[2]);
  configure(device, (uint32_t)number(argv[10]), (uint32_t)number(argv[11]),
            (uint32_t)number(argv[12]), (uint32_t)number(argv[13]));

  /* One PUBLISH: fixed header, topic, then the payload "[v,v,...]" or "null" (at most 11
   * characters a value). */
  static uint8_t in[RECEIVE_LEN];
  static uint8_t reply[RECEIVE_LEN];
  uint8_t* publish = malloc(5 + 2 + topic_len + 11 * MAX_VALUES + 2);
  if (!publish) die("out of memory");
  size_t have = 0;
  for (;;) {
    ssize_t n = read(device, in + have, sizeof in - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("device read");
    if (n == 0) return 0; /* the device closed the link */
    have += (size_t)n;

    /* Frames by their length word; an incomplete one waits for the next read. */
    size_t at = 0;
    while (have - at >= 8) {
      const uint8_t* f = in + at;
      uint32_t len = get32(f + 4);
      if (get32(f) != STX || len % 4 || len < HEADER_LEN || len > MAX_LEN) {
        errno = 0;
        die("the device sent something that is not a frame");
      }
      if (have - at < len + 8) break;
      if (get32(f + len + 4) != ETX) {
        errno = 0;
        die("a frame without its end marker");
      }
      at += len + 8;

      /* Values: words 6 up to the last two (the gateway leaves out the word before ETX too),
       * with command 0 only. */
      uint32_t cls = get32(f + 16), cmd = get32(f + 20);
      size_t values = cmd == 0 ? (len + 8) / 4 - 8 : 0;
      if (cls == CLASS_HEART_BEAT) {
        write_device(device, reply, build_frame(reply, cls, cmd, f + 24, values));
      } else if (cls == CLASS_DATA) {
        char payload[11 * MAX_VALUES + 2];
        size_t plen = 0;
        if (values == 0) {
          memcpy(payload, "null", 4);
          plen = 4;
        } else {
          payload[plen++] = '[';
          for (size_t i = 0; i < values; ++i) {
            if (i) payload[plen++] = ',';
            plen += put_decimal(payload + plen, get32(f + 24 + 4 * i));
          }
          payload[plen++] = ']';
        }
        size_t p = 0;
        publish[p++] = 0x30; /* PUBLISH, QoS 0, no retain */
        p += put_remaining_length(publish + p, 2 + topic_len + plen);
        publish[p++] = (uint8_t)(topic_len >> 8);
        publish[p++] = (uint8_t)topic_len;
        memcpy(publish + p, topic, topic_len);
        p += topic_len;
        memcpy(publish + p, payload, plen);
        write_broker(ssl, publish, p + plen);
      }
    }
    memmove(in, in + at, have - at);
    have -= at;
  }
}
