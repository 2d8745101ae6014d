#!/usr/bin/env python3
"""Independent AMQP consumer for the upload tests (pika).

  amqp_consume.py USER PASSWORD EXCHANGE KEYS COUNT TIMEOUT_S

Declares the durable topic exchange (as the unit does), binds an exclusive
queue to every routing key of KEYS (comma-separated), prints "ready" and the
local port of its connection (tab-separated; the broker's log names the
connection by it), then
one line per message: routing key, content type, delivery mode and body,
separated by tabs, until COUNT messages came or TIMEOUT_S passed.
"""
import sys
import time

import pika

user, password, exchange, keys, count, timeout = sys.argv[1:7]
params = pika.ConnectionParameters('127.0.0.1', 5672, '/', pika.PlainCredentials(user, password))
conn = pika.BlockingConnection(params)
ch = conn.channel()
ch.exchange_declare(exchange=exchange, exchange_type='topic', durable=True)
queue = ch.queue_declare(queue='', exclusive=True).method.queue
for key in keys.split(','):
    ch.queue_bind(queue=queue, exchange=exchange, routing_key=key)
# pika has no public accessor for the socket of a blocking connection.
port = conn._impl._transport._sock.getsockname()[1]
print('ready\t%d' % port, flush=True)
got = 0
deadline = time.time() + float(timeout)
while got < int(count) and time.time() < deadline:
    method, props, body = ch.basic_get(queue, auto_ack=True)
    if method is None:
        time.sleep(0.05)
        continue
    print('%s\t%s\t%s\t%s' % (method.routing_key, props.content_type, props.delivery_mode, body.decode()), flush=True)
    got += 1
conn.close()
