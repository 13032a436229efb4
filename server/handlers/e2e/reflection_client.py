"""A client that is not ours: Python grpcio finds service KovexAPI through
server reflection and calls Version, Ping and ServiceStatus of a
`kovex_server debug` started in a temporary root.

The reflection messages are built from descriptors written here (there is
no reflection module for this Python), the KovexAPI messages from the file
descriptors the server hands out.

usage: reflection_client.py KOVEX_SERVER_EXE
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

ADDRESS = "127.0.0.1:50056"
PING_HANDSHAKE = 0x4B565850


def reflection_classes():
    """ServerReflectionRequest / Response of grpc.reflection.v1alpha."""
    f = descriptor_pb2.FileDescriptorProto(name="kx_reflection.proto", package="grpc.reflection.v1alpha",
                                           syntax="proto3")
    T = descriptor_pb2.FieldDescriptorProto

    def msg(name, fields):
        m = f.message_type.add(name=name)
        for fname, num, ftype, label, tname in fields:
            fd = m.field.add(name=fname, number=num, type=ftype, label=label)
            if tname:
                fd.type_name = tname
        return m

    opt, rep = T.LABEL_OPTIONAL, T.LABEL_REPEATED
    msg("ServerReflectionRequest", [("host", 1, T.TYPE_STRING, opt, None),
                                    ("file_by_filename", 3, T.TYPE_STRING, opt, None),
                                    ("file_containing_symbol", 4, T.TYPE_STRING, opt, None),
                                    ("list_services", 7, T.TYPE_STRING, opt, None)])
    msg("FileDescriptorResponse", [("file_descriptor_proto", 1, T.TYPE_BYTES, rep, None)])
    msg("ServiceResponse", [("name", 1, T.TYPE_STRING, opt, None)])
    msg("ListServiceResponse", [("service", 1, T.TYPE_MESSAGE, rep, ".grpc.reflection.v1alpha.ServiceResponse")])
    msg("ErrorResponse", [("error_code", 1, T.TYPE_INT32, opt, None), ("error_message", 2, T.TYPE_STRING, opt, None)])
    msg("ServerReflectionResponse", [
        ("valid_host", 1, T.TYPE_STRING, opt, None),
        ("file_descriptor_response", 4, T.TYPE_MESSAGE, opt, ".grpc.reflection.v1alpha.FileDescriptorResponse"),
        ("list_services_response", 6, T.TYPE_MESSAGE, opt, ".grpc.reflection.v1alpha.ListServiceResponse"),
        ("error_response", 7, T.TYPE_MESSAGE, opt, ".grpc.reflection.v1alpha.ErrorResponse")])
    pool = descriptor_pool.DescriptorPool()
    pool.Add(f)
    factory = message_factory.MessageFactory(pool)
    get = lambda n: factory.GetPrototype(pool.FindMessageTypeByName("grpc.reflection.v1alpha." + n))
    return get("ServerReflectionRequest"), get("ServerReflectionResponse")


def reflect(channel, requests):
    Req, Rep = reflection_classes()
    call = channel.stream_stream("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                 request_serializer=lambda m: m.SerializeToString(),
                                 response_deserializer=Rep.FromString)
    return list(call(iter([Req(**r) for r in requests]), timeout=10))


def load_service(channel, name):
    """The service's descriptor, its files added to a pool of our own."""
    (rep,) = reflect(channel, [{"file_containing_symbol": name}])
    files = [descriptor_pb2.FileDescriptorProto.FromString(b)
             for b in rep.file_descriptor_response.file_descriptor_proto]
    pool = descriptor_pool.DescriptorPool()
    added = set()
    while len(added) < len(files):  # dependencies first
        for fd in files:
            if fd.name not in added and all(d in added for d in fd.dependency):
                pool.Add(fd)
                added.add(fd.name)
    return pool.FindServiceByName(name), message_factory.MessageFactory(pool)


def unary(channel, service, factory, method, **fields):
    m = service.FindMethodByName(method)
    Req, Rep = factory.GetPrototype(m.input_type), factory.GetPrototype(m.output_type)
    call = channel.unary_unary("/%s/%s" % (service.full_name, method),
                               request_serializer=lambda x: x.SerializeToString(),
                               response_deserializer=Rep.FromString)
    return call(Req(**fields), timeout=5)


def main():
    exe = sys.argv[1]
    root = tempfile.mkdtemp(prefix="kovex_e2e_")
    env = {k: v for k, v in os.environ.items() if not k.startswith("KOVEX_")}
    env["KOVEX_ROOT"] = root
    proc = subprocess.Popen([exe, "debug"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    failures = []
    try:
        channel = grpc.insecure_channel(ADDRESS)
        grpc.channel_ready_future(channel).result(timeout=30)
        names = None
        for _ in range(100):  # the server may still be registering its services
            try:
                (rep,) = reflect(channel, [{"list_services": "*"}])
                names = [s.name for s in rep.list_services_response.service]
                break
            except grpc.RpcError:
                time.sleep(0.1)
        check = lambda ok, what: None if ok else failures.append(what)
        check(names and "kxapi.KovexAPI" in names, "KovexAPI not listed: %r" % (names,))
        service, factory = load_service(channel, "kxapi.KovexAPI")
        ver = unary(channel, service, factory, "Version")
        check(ver.server_version.startswith("1.2.5-85"), "server_version %r" % ver.server_version)
        check(ver.gpu_type == 20, "gpu_type %d" % ver.gpu_type)
        check(ver.product_line == "Tessavolt", "product_line %r" % ver.product_line)
        pong = unary(channel, service, factory, "Ping", seed=0x12345678)
        check(pong.seed == 0x12345678 ^ PING_HANDSHAKE, "ping seed %#x" % pong.seed)
        st = unary(channel, service, factory, "ServiceStatus")
        check(st.controller_available, "controller_available false")
        channel.close()
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(root, ignore_errors=True)
    for f in failures:
        print("FAILED:", f)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
