import type { Envelope, EventSink, HostBridge, Invoke, RawHost } from "../src/host-bridge";

// A host that answers from a table and records every call.
export class FakeHost implements RawHost {
  calls: Array<[string, Record<string, unknown>]> = [];
  sinkFn: EventSink | null = null;
  private nextId = 1;
  constructor(private readonly answers: Record<string, (args: Record<string, unknown>) => Envelope> = {}) {}

  invoke(cmd: string, args: Record<string, unknown>): Promise<Envelope> {
    this.calls.push([cmd, args]);
    if (cmd === "plugin:event|listen") return Promise.resolve({ ok: true, value: this.nextId++ });
    const answer = this.answers[cmd];
    return Promise.resolve(answer ? answer(args) : { ok: true, value: null });
  }
  sink(fn: EventSink | null): void {
    this.sinkFn = fn;
  }
  emit(name: string, payload: unknown): void {
    this.sinkFn?.(name, payload);
  }
  names(): string[] {
    return this.calls.map(([c]) => c);
  }
}

// A command call made of a plain function that answers every name, for
// tests that play the core themselves.
export function invokeFrom(fn: (cmd: string, args: Record<string, unknown>) => Promise<unknown>): Invoke {
  return fn as unknown as Invoke;
}

// The bridge's call without its command types: any name, arguments optional.
export function untypedInvoke(bridge: HostBridge): (cmd: string, args?: Record<string, unknown>) => Promise<unknown> {
  return bridge.invoke.bind(bridge) as unknown as (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
}
