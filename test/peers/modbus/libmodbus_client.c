/* A Modbus TCP client on libmodbus, for our server's interop tests: runs a fixed
 * sequence of requests against 127.0.0.1:<port> and prints one line per step. */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>

/* Requests run in a fixed order over one connection, and later reads pick up what earlier writes
   stored. A failed request prints its step name with the text for errno and the run goes on, so
   exit status 0 only means the connection was made; the outcome is in the printed lines. */
static void fail(const char *what) { printf("%s error %s\n", what, modbus_strerror(errno)); }

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  modbus_t *ctx = modbus_new_tcp("127.0.0.1", atoi(argv[1]));
  if (!ctx || modbus_connect(ctx) != 0) {
    printf("connect error %s\n", modbus_strerror(errno));
    return 1;
  }
  modbus_set_slave(ctx, 1);
  uint8_t bits[16];
  uint16_t regs[16];

  if (modbus_write_bit(ctx, 10, 1) == 1) printf("write_bit ok\n"); else fail("write_bit");
  const uint8_t three[] = {1, 0, 1};
  if (modbus_write_bits(ctx, 20, 3, three) == 3) printf("write_bits ok\n"); else fail("write_bits");
  /* Covers coils 10 to 21, so bits[0] is the single write and bits[10] and bits[11] are the first
     two of the three written at 20. */
  if (modbus_read_bits(ctx, 10, 12, bits) == 12) {
    printf("bits");
    for (int i = 0; i < 12; i++) printf(" %d", bits[i]);
    printf("\n");
  } else fail("read_bits");
  if (modbus_read_input_bits(ctx, 0, 4, bits) == 4)
    printf("input_bits %d %d %d %d\n", bits[0], bits[1], bits[2], bits[3]);
  else fail("read_input_bits");
  if (modbus_write_register(ctx, 5, 0x1234) == 1) printf("write_register ok\n"); else fail("write_register");
  const uint16_t vals[] = {1, 2, 3};
  if (modbus_write_registers(ctx, 6, 3, vals) == 3) printf("write_registers ok\n"); else fail("write_registers");
  /* Spans both register writes: 0x1234 at 5 prints as 4660, then 1 2 3 from 6 to 8. */
  if (modbus_read_registers(ctx, 5, 4, regs) == 4)
    printf("registers %d %d %d %d\n", regs[0], regs[1], regs[2], regs[3]);
  else fail("read_registers");
  if (modbus_read_input_registers(ctx, 0, 3, regs) == 3)
    printf("input_registers %d %d %d\n", regs[0], regs[1], regs[2]);
  else fail("read_input_registers");
  /* The mask keeps the AND bits and takes the rest from the OR value: (0x1234 & 0x00f0) | (0x0f05
     & 0xff0f) = 0x0f35. */
  if (modbus_write_register(ctx, 40, 0x1234) == 1 &&
      modbus_mask_write_register(ctx, 40, 0x00f0, 0x0f05) == 1 &&
      modbus_read_registers(ctx, 40, 1, regs) == 1)
    printf("mask_write 0x%04x\n", regs[0]);
  else fail("mask_write");
  if (modbus_read_registers(ctx, 2000, 1, regs) == 1) printf("read_registers 2000 ok\n");
  else fail("read_registers_2000");
  if (modbus_write_bit(ctx, 5000, 1) == 1) printf("write_bit 5000 ok\n");
  else fail("write_bit_5000");
  /* Must stay last: it shows whether the connection survives the high-address requests above. */
  if (modbus_read_bits(ctx, 0, 1, bits) == 1) printf("still open\n"); else fail("still_open");
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
