/* A Modbus TCP server on libmodbus, for our client's interop tests. Listens on
 * 127.0.0.1 with a free port, prints "PORT <n>", serves one client at a time from a
 * map of 1000 of each table (libmodbus answers addresses past it with "illegal data
 * address"), and exits after 60 s at the latest. */
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
  alarm(60);
  modbus_t *ctx = modbus_new_tcp("127.0.0.1", 0);
  modbus_mapping_t *map = modbus_mapping_new(1000, 1000, 1000, 1000);
  if (!ctx || !map) return 1;
  for (int i = 0; i < 1000; i++) {
    map->tab_input_bits[i] = (i % 3) == 0;
    map->tab_input_registers[i] = (uint16_t)(i * 7);
  }
  int s = modbus_tcp_listen(ctx, 4);
  if (s < 0) return 1;
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  getsockname(s, (struct sockaddr *)&a, &len);
  printf("PORT %d\n", ntohs(a.sin_port));
  fflush(stdout);
  for (;;) {
    int c = modbus_tcp_accept(ctx, &s);
    if (c < 0) return 1;
    uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      int n = modbus_receive(ctx, q);
      if (n > 0) modbus_reply(ctx, q, n, map);
      else if (n < 0) break;
    }
    close(c);
  }
}
