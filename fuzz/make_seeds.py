#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from the project's own
fixtures, cut small. Run from anywhere; needs python3, ffmpeg and the fixtures in tests/."""
import json, os, struct, subprocess, tarfile, io, gzip, shutil, tempfile

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
tests = os.path.join(root, 'tests')
corpus = os.path.join(here, 'corpus')


def put(target, name, data):
    folder = os.path.join(corpus, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def read(*parts):
    with open(os.path.join(tests, *parts), 'rb') as f:
        return f.read()


def safetensors_subset(data, count, dtype_filter=None):
    """The first `count` tensors of a safetensors file, as a file of its own."""
    n = struct.unpack('<Q', data[:8])[0]
    header = json.loads(data[8:8 + n])
    body = data[8 + n:]
    out_header, out_body = {}, b''
    for name, t in header.items():
        if name == '__metadata__' or len(out_header) >= count:
            continue
        begin, end = t['data_offsets']
        if end - begin > 4096:
            continue
        out_header[name] = dict(t, data_offsets=[len(out_body), len(out_body) + end - begin])
        out_body += body[begin:end]
    text = json.dumps(out_header).encode()
    return struct.pack('<Q', len(text)) + text + out_body


def main():
    w = ('platform', 'whisper', 'fixtures')
    put('safetensors', 'f32', safetensors_subset(read(*w, 'tiny', 'model.safetensors'), 6))
    put('safetensors', 'f16', safetensors_subset(read(*w, 'tiny-sharded-f16', 'model-00002-of-00002.safetensors'), 6))
    put('safetensors', 'parakeet-reference', safetensors_subset(read('platform', 'parakeet', 'fixtures', 'tiny-blank.reference.safetensors'), 4))

    for folder in ('tiny', 'tiny-sharded-f16'):
        for target, file in (('whisper_config', 'config.json'), ('whisper_generation_config', 'generation_config.json'),
                             ('whisper_preprocessor_config', 'preprocessor_config.json')):
            put(target, folder, read(*w, folder, file))
    put('shard_index', 'sharded', read(*w, 'tiny-sharded-f16', 'model.safetensors.index.json'))

    tokenizer = json.loads(read(*w, 'tiny', 'tokenizer.json'))
    vocab = sorted(tokenizer['model']['vocab'].items(), key=lambda kv: kv[1])
    tokenizer['model']['vocab'] = dict(vocab)
    tokenizer['model']['merges'] = tokenizer['model'].get('merges', [])[:20]
    tokenizer['added_tokens'] = tokenizer.get('added_tokens', [])[:12]
    put('whisper_tokenizer', 'tiny', json.dumps(tokenizer, ensure_ascii=False))

    listed = {'name': 'qwen3:0.6b', 'modified_at': '2025-05-01T10:00:00Z', 'size': 522653767, 'digest': 'abc',
              'details': {'format': 'gguf', 'family': 'qwen3', 'families': ['qwen3'], 'parameter_size': '751.63M',
                          'quantization_level': 'Q4_K_M', 'parent_model': ''}}
    put('ollama_reply', 'list', b'\x00' + json.dumps({'models': [listed]}).encode())
    put('ollama_reply', 'show', b'\x01' + json.dumps({'details': listed['details'], 'model_info': {'general.architecture': 'qwen3', 'qwen3.context_length': 40960, 'x': [1.5, None, True]}, 'capabilities': ['completion', 'tools', 'thinking']}).encode())
    chat = {'model': 'qwen3:0.6b', 'created_at': '2025-05-01T10:00:00Z',
            'message': {'role': 'assistant', 'content': 'Hi', 'thinking': 'hmm', 'images': ['aGk='],
                        'tool_calls': [{'function': {'name': 'lookup', 'arguments': {'q': 'x', 'n': 2}}}]},
            'done': True, 'done_reason': 'stop', 'prompt_eval_count': 12, 'eval_count': 3, 'total_duration': 1000,
            'load_duration': 10, 'prompt_eval_duration': 20, 'eval_duration': 30}
    put('ollama_reply', 'chat', b'\x02' + json.dumps(chat).encode())
    put('ollama_reply', 'error', b'\x12' + b'{"error":"model \\"x\\" not found, try pulling it first"}')
    part = dict(chat, done=False, message={'role': 'assistant', 'content': 'H'})
    stream = (json.dumps(part) + '\n' + json.dumps(part) + '\r\n\n' + json.dumps(chat)).encode()
    put('ollama_stream', 'chunks', b'\x02' + stream)
    put('ollama_stream', 'error-line', b'\x00' + json.dumps(part).encode() + b'\n{"error":"out of memory"}\n')
    put('ollama_stream', 'status', b'\x80' + b'{"error":"busy"}')

    put('hub_listing', 'repository', json.dumps({'id': 'openai/whisper-tiny', 'siblings': [
        {'rfilename': 'config.json'}, {'rfilename': 'model.safetensors'}, {'rfilename': 'sub/dir/tokenizer.json'}]}))

    put('user_defaults', 'values', json.dumps({'transcriptionModel': 'whisper-small', 'flag': True, 'count': 3,
                                               'ratio': 0.5, 'blob': {'$data': 'AAEC/w=='}, 'list': [1, 2]}, indent=2))

    uuid = '6F9619FF-8B86-D011-B42D-00C04FC964FF'
    word = {'text': 'Hello', 'startTime': 0.0, 'endTime': 0.5}
    transcript = {'turns': [{'id': uuid, 'speakerID': 1, 'startTime': 0.0, 'endTime': 1.5, 'words': [
        {'word': word, 'attributions': [{'speakerID': 1, 'overlapDuration': 0.5}]}]}]}
    summary = {'overview': 'Talked.', 'keyPoints': ['a'], 'decisions': ['b'], 'generatedAt': '2025-05-01T10:00:00Z',
               'actionItems': [{'id': uuid, 'task': 'do', 'assignee': 'Ann', 'dueDate': 'Friday'}],
               'providerID': 'ollama', 'modelID': 'qwen3:0.6b'}
    assignments = [{'speakerID': 1, 'personID': {'rawValue': uuid}}]
    selection = {'providerID': 'ollama', 'modelID': 'qwen3:0.6b'}
    for i, (name, value) in enumerate((('transcript', transcript), ('summary', summary),
                                       ('assignments', assignments), ('selection', selection))):
        put('meeting_json', name, bytes([i]) + json.dumps(value).encode())

    us = '\x1f'
    row = ['t6F9619FF-8B86-D011-B42D-00C04FC964FF', 'tStand-up', 'r1700000000', 'r1700000600', 'r600', 'tcompleted',
           'trecording.m4a', 'b' + json.dumps(transcript), 'b' + json.dumps(summary), 'b' + json.dumps(assignments), 'n',
           'twhisperSmall', 'ten', 'twhisperSmall', 'ten', 'tollama', 'tqwen3:0.6b',
           't6F9619FF-8B86-D011-B42D-00C04FC964FF', 'tAnn Example']
    put('storage_rows', 'completed', us.join(row))
    row2 = list(row)
    row2[5:12] = ['tfailed', 'n', 'n', 'n', 'b[]', 'tThe recording could not be read', 'twhisperLargeV3']
    put('storage_rows', 'failed', us.join(row2))

    nemo = ('platform', 'nemo', 'fixtures')
    put('nemo_archive', 'gzip.nemo', read(*nemo, 'gzip.nemo'))
    put('nemo_archive', 'plain.nemo', read(*nemo, 'plain.nemo'))
    with tarfile.open(fileobj=io.BytesIO(read(*nemo, 'plain.nemo'))) as archive:
        for member in archive.getmembers():
            if member.name.endswith('model_config.yaml'):
                put('nemo_config', 'plain.yaml', archive.extractfile(member).read())
            if member.name.endswith('tokenizer.model'):
                put('sentencepiece', 'plain.model', archive.extractfile(member).read())
    with tarfile.open(fileobj=io.BytesIO(read('platform', 'parakeet', 'fixtures', 'tiny-80.nemo'))) as archive:
        for member in archive.getmembers():
            if member.name.endswith('model_config.yaml'):
                put('nemo_config', 'parakeet.yaml', archive.extractfile(member).read())

    inference = ('platform', 'inference', 'fixtures')
    for name in sorted(os.listdir(os.path.join(tests, *inference))):
        if name.endswith('.ckpt'):
            put('torch_checkpoint', name, read(*inference, name))

    put('quantised_weights', 'tensors', quantised_weights())

    diarizer_seeds()

    with tempfile.TemporaryDirectory() as tmp:
        tone = ['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=16000:duration=0.5']
        for name, args in (('plain.m4a', ['-c:a', 'aac', '-b:a', '32k']),
                           ('fragmented.m4a', ['-c:a', 'aac', '-b:a', '32k', '-movflags', 'frag_keyframe+empty_moov',
                                               '-frag_duration', '100000']),
                           ('stereo48k.m4a', ['-ar', '48000', '-ac', '2', '-c:a', 'aac', '-b:a', '32k']),
                           ('adts.aac', ['-c:a', 'aac', '-b:a', '32k', '-f', 'adts'])):
            path = os.path.join(tmp, name)
            subprocess.run(['ffmpeg', '-v', 'error', '-y'] + tone + args + [path], check=True)
            with open(path, 'rb') as f:
                data = f.read()
            put('audio_loader', name, data)
        with open(os.path.join(tmp, 'fragmented.m4a'), 'rb') as f:
            data = f.read()
        put('audio_loader', 'fragmented-cut.m4a', data[:len(data) * 2 // 3])
        put('fragmented_recording', 'fragmented.m4a', data)
        put('fragmented_recording', 'fragmented-cut.m4a', data[:len(data) * 2 // 3])
        # The second fragment's header declares more than the file holds.
        second = [i for i in range(len(data) - 4) if data[i + 4:i + 8] == b'moof'][1]
        put('fragmented_recording', 'fragmented-damaged.m4a',
            data[:second] + struct.pack('>I', len(data)) + data[second + 4:])


def quantised_weights():
    """A small 8-bit weight file in the layout platform/inference/QuantisedWeightFile.h describes,
    without its trailing checksum (the fuzz target appends it)."""
    def align(n):
        return (n + 63) // 64 * 64
    tensors, data = [], b''
    for name, kind, shape, payload in (
            ('norm.weight', 'float32', [3], struct.pack('<3f', 1.0, 0.5, -2.0)),
            ('layer.weight', 'int8', [2, 3], bytes([1, 2, 3, 0x81, 0x7f, 0])),
            ('layer.weight#scale', 'float32', [2], struct.pack('<2f', 0.25, 0.5))):
        data += b'\0' * (align(len(data)) - len(data))
        tensors.append({'name': name, 'type': kind, 'shape': shape, 'offset': len(data)})
        data += payload
    header = json.dumps({'metadata': {'format': 'seed'}, 'tensors': tensors}).encode()
    prefix = b'Q8WEIGHT' + struct.pack('<IIQ', 1, 0, len(header)) + header
    data += b'\0' * (align(len(data)) - len(data))
    return prefix + b'\0' * (align(len(prefix)) - len(prefix)) + data


def diarizer_seeds():
    """Tiny diarizer networks (8 mel bins, a few filters) in the layout the fixture generator
    writes: a selector byte (1 for the speaker embedder), model_config.yaml, a NUL byte and the
    checkpoint. Needs Debian's python3-torch and python3-yaml."""
    import importlib.util
    import sys
    import torch
    import yaml
    sys.path.insert(0, os.path.join(tests, 'platform', 'whisper'))
    sys.path.insert(0, os.path.join(tests, 'platform', 'diarizer'))
    import diarizer_reference as ref
    # The diarizer's generator by path: the whisper folder has a generator of the same name.
    spec = importlib.util.spec_from_file_location(
        'diarizer_fixtures', os.path.join(tests, 'platform', 'diarizer', 'generate_fixtures.py'))
    fixtures = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fixtures)

    def preprocessor(normalize):
        p = fixtures.preprocessor(normalize)
        p.update(features=8, n_fft=64, window_size=0.004, window_stride=0.002)
        return p

    def block(filters, repeat, kernel, residual, **options):
        return fixtures.block(filters, repeat, kernel, residual, **options)

    def seed(config, model):
        torch.manual_seed(3)
        with torch.no_grad():
            for p in model.parameters():
                p.copy_(0.3 * torch.randn(p.shape))
        weights = io.BytesIO()
        torch.save(model.state_dict(), weights)
        return yaml.safe_dump(config, sort_keys=False).encode() + b'\0' + weights.getvalue()

    vad = {'sample_rate': 16000, 'labels': ['0', '1'], 'preprocessor': preprocessor('None'),
           'encoder': {'feat_in': 8, 'activation': 'relu',
                       'jasper': [block(4, 1, 3, False, stride=2), block(4, 2, 5, True), block(4, 1, 3, False, dilation=2),
                                  block(4, 1, 1, False)]},
           'decoder': {'hidden_size': 4, 'num_classes': 2, 'num_layers': 2, 'activation': 'relu'}}
    put('diarizer_models', 'vad', b'\0' + seed(vad, ref.FrameVad(vad)))
    titanet = {'sample_rate': 16000, 'labels': ['a', 'b'], 'preprocessor': preprocessor('per_feature'),
               'encoder': {'feat_in': 8, 'activation': 'relu',
                           'jasper': [block(4, 1, 3, False, se=True), block(4, 2, 3, True, se=True),
                                      block(6, 1, 1, False, se=True)]},
               'decoder': {'feat_in': 6, 'num_classes': 2, 'pool_mode': 'attention', 'emb_sizes': [3],
                           'attention_channels': 2}}
    put('diarizer_models', 'embedder', b'\1' + seed(titanet, ref.SpeakerEmbedder(titanet)))


if __name__ == '__main__':
    main()
